/*
 * Notices that the program's own binary was replaced and restarts into the new one within the same
 * process. WatchSelf polls the file's identity; after a change it lets the file settle, checks
 * ownership and permissions, probes it by running it, and only then calls restart. A refused or
 * failed attempt leaves the running build in place and is not repeated until the file changes
 * again. Probe, restart and sleep come in through WatchDeps, so the loop can be driven without
 * real processes or waiting. Results go to the log and to an audit file.
 */
#include "cmd/palvenor-ui/app/self_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/fdio.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

// Handed to execve so that the new image gets the current environment.
extern char** environ;

namespace palvenor::ui {
namespace {

constexpr std::string_view kArea = "upgrade";

// True when the whole time has passed, false when stop was requested, which also wakes the wait
// early. The predicate is constantly false, so wait_for returns false in both cases and the stop
// token has to tell them apart. The mutex is local and guards no data; the condition variable just
// needs one.
bool SteadySleep(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Status CheckOwnerAndMode(const std::string& path, const struct stat& st, std::string_view what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Failf("{} {} belongs to uid {}, neither root nor this user", what, path, st.st_uid);
  }
  // Mode 0755 passes and 0775 is refused for its group write bit. A directory with mode 1777 is
  // refused too, since the sticky bit is not taken into account.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type and keeps the permission and special bits.
    return Failf("{} {} is writable by group or others (mode {:04o})", what, path, st.st_mode & 07777);
  }
  return {};
}

// Waits until the probe answers, at most kReadyLimit by the process clock.
// Empty when stop was requested.
std::optional<bool> WaitReady(const std::string& exe, Duration settle, const WatchDeps& deps, std::stop_token stop) {
  const Time deadline = Now().Add(kReadyLimit);
  const Duration pause = settle > Duration::zero() ? settle : kDefaultSettle;
  for (;;) {
    // The probe comes before the deadline test, so it runs at least once, and a last try that
    // succeeds after the deadline still counts.
    if (deps.probe(exe)) return true;
    if (Now().After(deadline)) return false;
    if (!deps.sleep(pause, stop)) return std::nullopt;
  }
}

}  // namespace

Result<FileState> ReadFileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Device and inode change when another file is moved into place, and the modification time shows
  // a rewrite of the same file. The time is in nanoseconds: 5 s and 7 ns give 5000000007. The
  // seconds are widened to 64 bits before the multiplication.
  return FileState{st.st_dev, st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::string> SelfExecutable() {
  std::error_code ec;
  // On Linux this link reads with " (deleted)" at the end once the running file has been unlinked,
  // so WatchSelf resolves it once at the start and keeps the path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Wrap("readlink /proc/self/exe", Error(ec.message())));
  return p.string();
}

Status CheckReplaceable(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("file {} is not a regular file", path);
  if (auto s = CheckOwnerAndMode(path, st, "file"); !s) return s;
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; its directory is the current one.
  if (dir.empty()) dir = ".";
  struct stat dst {};
  // The directory is held to the same rules because whoever can write to it can swap the file,
  // whatever the file's own mode. stat is used here, so the directory may be reached through a
  // link.
  if (::stat(dir.c_str(), &dst) != 0) return Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(dst.st_mode)) return Failf("directory {} is not a directory", dir);
  return CheckOwnerAndMode(dir, dst, "directory");
}

bool ProbeBuild(const std::string& path) {
  // Runs the "build" sub-command, which Main answers before the lock or a window is touched, so it
  // can run beside this instance. A blank answer counts as a failure, like a failed run.
  auto r = system::GetRunner().Run({.argv = {path, "build"},
                                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout)});
  return r && r->ok() && !paths::TrimSpace(r->out).empty();
}

Status ReExec(const std::string& path, const std::vector<std::string>& argv) {
  // execve wants pointers to writable strings, so they point into this copy. It must be complete
  // before the pointers are taken, because growing the vector could move the strings.
  std::vector<std::string> store = argv;
  if (store.empty()) store.push_back(path);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  // The new image starts with no signal blocked, whatever this thread's
  // mask is.
  sigset_t empty, old;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, &old);
  ::execve(path.c_str(), args.data(), environ);
  // Reached only when execve failed, as success replaces the image. errno is saved before another
  // call can change it, and the old mask is put back because this thread carries on.
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return Fail(PathError("exec", path, err));
}

WatchDeps RealWatchDeps() { return {.probe = ProbeBuild, .restart = ReExec, .sleep = SteadySleep}; }

std::string AuditPath() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string base = dir != nullptr && *dir != 0 ? dir : "/tmp";
  return (std::filesystem::path(base) / kAuditFileName).string();
}

std::string Timestamp(Time t) {
  auto c = t.UTC().Fields();
  // The division cuts nanoseconds to whole milliseconds without rounding: 7'900'000 is printed as
  // .007.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nsec / 1'000'000);
}

void AuditLog(const std::string& path, std::string_view message) {
  // A fixed name in a shared directory: never through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // The audit file is optional: failures to open or write it are dropped and do not disturb the
  // watch. With O_NONBLOCK, opening a FIFO that has no reader fails instead of waiting.
  if (fd < 0) return;
  (void)WriteAll(fd, fmt::format("{} pid={} {}\n", Timestamp(Now()), ::getpid(), message));
  ::close(fd);
}

void WatchSelf(std::stop_token stop, WatchOptions options, WatchDeps deps) {
  std::string exe = options.exe;
  if (exe.empty()) {
    auto self = SelfExecutable();
    if (!self) {
      logging::Warnf(kArea, "selfwatch disabled: {}", self.error());
      return;
    }
    exe = *self;
  }
  // The baseline for later comparisons. Without it no change could be recognised, so a failure
  // here ends the watch.
  auto last = ReadFileState(exe);
  if (!last) {
    logging::Warnf(kArea, "selfwatch disabled: {}", last.error());
    return;
  }
  // Zero or negative intervals fall back to the defaults, which keeps the loop from spinning.
  const Duration poll = options.poll > Duration::zero() ? options.poll : kDefaultPoll;
  const Duration settle = options.settle > Duration::zero() ? options.settle : kDefaultSettle;
  const std::string audit = options.audit_path.empty() ? AuditPath() : options.audit_path;

  logging::Infof(kArea, "selfwatch started: {} (poll {})", exe, poll);
  AuditLog(audit, fmt::format("selfwatch started: {} poll={}", exe, FormatDuration(poll)));

  while (deps.sleep(poll, stop)) {
    auto now = ReadFileState(exe);
    // A file that is missing for a moment during a replacement is not an error; the next poll
    // looks again. The new state is taken before the settle pause, so a write during the pause or
    // the probe shows up as a further change on the next poll.
    if (!now || *now == *last) continue;
    if (!deps.sleep(settle, stop)) return;

    // Comes before WaitReady because the probe already executes the file.
    if (auto trusted = CheckReplaceable(exe); !trusted) {
      logging::Warnf(kArea, "binary changed but is not safe to run, staying on this build: {}", trusted.error());
      AuditLog(audit, fmt::format("binary changed but refused: {} (exe={})", trusted.error().text(), exe));
    } else {
      auto ready = WaitReady(exe, settle, deps, stop);
      // Empty means stop was requested during the wait, which is different from a build that did
      // not answer in time.
      if (!ready) return;
      if (*ready) {
        logging::Infof(kArea, "binary changed, re-execing");
        AuditLog(audit, fmt::format("binary changed, re-execing (exe={})", exe));
        auto st = deps.restart(exe, options.argv);
        // ReExec comes back only with an error. A restart supplied through deps may return
        // success, and that ends the watch.
        if (st) return;
        logging::Errorf(kArea, "restart failed, staying on this build: {}", st.error());
        AuditLog(audit, fmt::format("restart failed: {}", st.error().text()));
      } else {
        logging::Warnf(kArea, "binary changed but did not become runnable within {}, staying on this build",
                       kReadyLimit);
        AuditLog(audit, fmt::format("binary changed but not runnable after {} (exe={})", FormatDuration(kReadyLimit),
                                    exe));
      }
    }
    // The file just tried is not tried again; only a further change is.
    last = now;
  }
}

}  // namespace palvenor::ui
