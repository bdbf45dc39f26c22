// The self-upgrade watch: when a package upgrade puts a new executable in
// place of the running one, the program restarts itself into it.
//
// A task polls the executable's file (device, inode, modification time).
// After a change it waits the settle time, checks that the new file is one
// that only root or this user can have written (a regular file and its
// directory, owned by root or the user, writable by neither group nor
// others), waits until the file answers "build" (at most kReadyLimit), and
// then replaces the process image with it, keeping the argument list and the
// environment. Every step that matters goes, one line each, to an audit file
// in the temporary directory, so an upgrade can be traced after the process
// was replaced.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::ui {

inline constexpr Duration kReadyLimit = std::chrono::seconds(120);
inline constexpr Duration kDefaultPoll = std::chrono::seconds(5);
inline constexpr Duration kDefaultSettle = std::chrono::seconds(1);
inline constexpr Duration kProbeTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kAuditFileName = "palvenor-upgrade-audit.log";

// What is compared between polls (the size is not).
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
Result<FileState> ReadFileState(const std::string& path);

// The seams of the watch. The real ones run the file with "build", execute
// it in place of this process and sleep on the steady clock; deadlines are
// read from the process clock (GetClock).
struct WatchDeps {
  // True when the file at path is ready to run.
  std::function<bool(const std::string& path)> probe;
  // Replaces the process image; returns only on failure.
  std::function<Status(const std::string& path, const std::vector<std::string>& argv)> restart;
  // Waits d; false when stop was requested first.
  std::function<bool(Duration d, std::stop_token stop)> sleep;
};
WatchDeps RealWatchDeps();

struct WatchOptions {
  std::string exe;                // "" : this process's executable, resolved now
  std::vector<std::string> argv;  // the program's own start-up arguments, its name first
  Duration poll{};                // zero: kDefaultPoll
  Duration settle{};              // zero: kDefaultSettle
  std::string audit_path;         // "" : AuditPath()
};

// Runs until the process is replaced or stop is requested.
void WatchSelf(std::stop_token stop, WatchOptions options, WatchDeps deps);

// The running executable's path, from /proc/self/exe.
Result<std::string> SelfExecutable();

// Refuses anything but a regular file owned by root or this user that
// neither group nor others can write, in a directory with the same
// property.
Status CheckReplaceable(const std::string& path);

// Runs path with the single argument "build" (killed after kProbeTimeout);
// ready when it exits 0 and prints something besides white space.
bool ProbeBuild(const std::string& path);

// execve(path, argv, environ) with an empty signal mask; returns only on
// failure.
Status ReExec(const std::string& path, const std::vector<std::string>& argv);

// $TMPDIR (or /tmp when empty) joined with kAuditFileName.
std::string AuditPath();
// "2026-01-05T09:03:07.045Z": UTC with milliseconds, 24 characters.
std::string Timestamp(Time t);
// Appends "<timestamp> pid=<pid> <message>\n"; silent when the file cannot
// be opened.
void AuditLog(const std::string& path, std::string_view message);

}  // namespace palvenor::ui
