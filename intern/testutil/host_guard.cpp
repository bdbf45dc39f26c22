/*
 * Detects changes to a set of paths by comparing snapshots of file metadata, without reading
 * contents. Check takes a new snapshot, diffs it against the last one and keeps the new one as the
 * baseline, so a change is reported once. The test start and end hooks both call it, which tells
 * changes made during a test from those made between tests.
 */
#include "intern/testutil/host_guard.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "intern/paths/paths.h"

namespace palvenor::testutil {
namespace {

bool Stat(const std::string& path, PathState& out) {
  struct stat st {};
  // lstat records a symbolic link itself, so a change in the file it points to does not show here.
  if (::lstat(path.c_str(), &st) != 0) return false;
  out.mode = st.st_mode;
  out.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds fold into one number: 2 s and 5 ns become 2000000005.
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = st.st_ino;
  return true;
}

std::string Describe(const PathState& a, const PathState& b) {
  std::vector<std::string> parts;
  // The mode includes the file type bits, so a regular file going from 0644 to 0600 reads "mode
  // 100644 -> 100600".
  if (a.mode != b.mode) parts.push_back(fmt::format("mode {:o} -> {:o}", a.mode, b.mode));
  if (a.size != b.size) parts.push_back(fmt::format("size {} -> {}", a.size, b.size));
  if (a.mtime_ns != b.mtime_ns) parts.push_back("modified");
  if (a.inode != b.inode) parts.push_back("replaced");
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

PathSnapshot TakeSnapshot(const std::vector<std::string>& paths) {
  PathSnapshot snap;
  for (const auto& path : paths) {
    PathState state;
    // A missing path gets no entry, and DiffSnapshots relies on that absence to report "created"
    // or "removed".
    if (!Stat(path, state)) continue;
    snap[path] = state;
    if (!S_ISDIR(state.mode)) continue;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // An error while walking ends the walk of this path but keeps the entries gathered so far.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string entry = it->path().string();
      // An entry that vanishes between being listed and examined is left out.
      if (Stat(entry, state)) snap[entry] = state;
    }
  }
  return snap;
}

std::vector<std::string> DiffSnapshots(const PathSnapshot& before, const PathSnapshot& after) {
  std::vector<std::string> lines;
  for (const auto& [path, state] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      lines.push_back("created " + path);
    } else if (!(it->second == state)) {
      lines.push_back(fmt::format("changed {} ({})", path, Describe(it->second, state)));
    }
  }
  for (const auto& [path, state] : before) {
    if (!after.contains(path)) lines.push_back("removed " + path);
  }
  return lines;
}

std::vector<std::string> HostGuardedPaths() {
  // The real system's locations, whatever root this process was given.
  paths::Paths host = paths::Paths::ForRoot("");
  return {host.ConfigDir,   host.SystemGuidFile, host.LogDir,       host.AgentSocket,
          host.ClientSocket, host.UILogFile,     host.UILockFile,   host.TempDir + "/palvenor-upgrade-audit.log",
          host.SysctlDropIn, host.SystemdUnitFile, host.UpgradeCacheDir};
}

// Members are initialised in declaration order, so the class must declare paths_ before last_,
// whose snapshot reads it.
HostGuard::HostGuard(std::vector<std::string> paths) : paths_(std::move(paths)), last_(TakeSnapshot(paths_)) {}

std::vector<std::string> HostGuard::Check(std::string_view when) {
  PathSnapshot now = TakeSnapshot(paths_);
  std::vector<std::string> changes = DiffSnapshots(last_, now);
  last_ = std::move(now);
  // Outside a running test there is nothing to attach a failure to, so the changes are only
  // returned.
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    for (const auto& change : changes) {
      ADD_FAILURE() << "the host's own files were touched " << when << ": " << change;
    }
  }
  return changes;
}

void HostGuard::OnTestStart(const ::testing::TestInfo&) { Check("before this test started"); }

void HostGuard::OnTestEnd(const ::testing::TestInfo&) { Check("during this test"); }

}  // namespace palvenor::testutil
