// Helpers for tests: temporary directories and small file operations, plus a
// way to skip tests that need root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::testutil {

// A fresh directory under $TMPDIR (or /tmp) removed with everything in it
// when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The paths root of this test process, for tests that reach a process-wide
// store or manager (the configuration, peer-state, devices and alerts
// stores, ...): a temporary folder holding etc/palvenor, made by the first
// caller and set as the paths root (paths::SetPathsRoot) by every call,
// removed when the process ends. Such a store is created once per process and keeps
// the file it was created on, so every test of a binary that reaches one
// uses this same root; a root of its own would be gone, or another one, by
// the time a later test reaches the store.
const std::string& ProcessPathsRoot();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);

// True when the test runs as root; system tests skip otherwise.
bool IsRoot();

// Calls pred every 10 ms until it is true (true) or the time is up (false).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A program started in the background for a test, with extra "NAME=value"
// environment items and its output in out_path (or /dev/null). Killed and
// reaped by its pid when the value goes away.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                             std::string out_path = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig, waits up to timeout for the exit (then kills it) and returns
  // the wait status; -1 when it was not running.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
};

}  // namespace palvenor::testutil

// Skips the current test with a reason unless it runs as root.
#define PALVENOR_REQUIRE_ROOT()                                                  \
  do {                                                                           \
    if (!::palvenor::testutil::IsRoot()) GTEST_SKIP() << "needs root (system test)"; \
  } while (0)
