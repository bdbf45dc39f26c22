// A guard that fails any test which creates, changes or removes something in
// the host's own agent locations (its configuration folder, system id, log
// folder and the sockets, lock and log files under /tmp).
//
// Every test binary runs with the project's test main (test_main.cpp), which
// installs HostGuard as a GoogleTest event listener: it takes a snapshot of
// the guarded paths (existence, type, mode, size, modification time and inode
// of each, and of everything below a folder) before and after each test and
// adds a failure to the test naming each path that changed. A change seen
// when a test starts (left by a background thread of an earlier test, or a
// suite set-up) fails the starting test and says so; one seen after the last
// test fails the run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::testutil {

struct PathState {
  mode_t mode = 0;  // type and permission bits
  int64_t size = 0;
  int64_t mtime_ns = 0;
  ino_t inode = 0;
  bool operator==(const PathState&) const = default;
};

// Path -> state of each guarded path that exists, and of everything below the
// ones that are folders (symbolic links are not followed).
using PathSnapshot = std::map<std::string, PathState>;

PathSnapshot TakeSnapshot(const std::vector<std::string>& paths);

// One line per difference: "created P", "removed P" or "changed P (...)".
std::vector<std::string> DiffSnapshots(const PathSnapshot& before, const PathSnapshot& after);

// The host's real locations that no test may touch.
std::vector<std::string> HostGuardedPaths();

class HostGuard : public ::testing::EmptyTestEventListener {
 public:
  explicit HostGuard(std::vector<std::string> paths);

  void OnTestStart(const ::testing::TestInfo& test) override;
  void OnTestEnd(const ::testing::TestInfo& test) override;

  // Compares the paths with the last snapshot and takes a new one. Adds a
  // failure to the running test (when one runs) for each change, prefixed by
  // when; returns the changes.
  std::vector<std::string> Check(std::string_view when);

 private:
  std::vector<std::string> paths_;
  PathSnapshot last_;
};

}  // namespace palvenor::testutil
