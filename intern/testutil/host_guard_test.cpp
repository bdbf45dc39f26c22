#include "intern/testutil/host_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "intern/testutil/testutil.h"

namespace palvenor::testutil {
namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// Each kind of change to a guarded folder, a file in it and a single guarded
// file is named, with the path.
TEST(HostGuardTest, NamesEachKindOfChange) {
  TempDir dir;
  std::string conf = dir.file("etc-palvenor");
  std::string guid = dir.file("system.guid");
  std::string sock = dir.file("agent.sock");
  std::filesystem::create_directories(conf);
  WriteFile(conf + "/config.json", "{}");
  WriteFile(conf + "/old.json", "{}");
  WriteFile(guid, "id");
  std::vector<std::string> guarded = {conf, guid, sock};
  PathSnapshot before = TakeSnapshot(guarded);
  EXPECT_EQ(before.size(), 4U);
  EXPECT_TRUE(DiffSnapshots(before, TakeSnapshot(guarded)).empty());

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"new file in folder", [&] { WriteFile(conf + "/peer-state.json", "{}"); }, "created " + conf + "/peer-state.json"},
      {"new single file", [&] { WriteFile(sock, ""); }, "created " + sock},
      {"grown file", [&] { WriteFile(conf + "/config.json", "{\"a\":1}"); }, "changed " + conf + "/config.json (size 2 -> 7"},
      {"replaced file", [&] {
         WriteFile(guid + ".new", "id");
         std::filesystem::rename(guid + ".new", guid);
       }, "changed " + guid},
      {"removed file", [&] { std::filesystem::remove(conf + "/old.json"); }, "removed " + conf + "/old.json"},
      {"mode", [&] { ::chmod(guid.c_str(), 0600); }, "changed " + guid + " (mode"},
  };
  for (const auto& c : cases) {
    PathSnapshot a = TakeSnapshot(guarded);
    c.change();
    auto lines = DiffSnapshots(a, TakeSnapshot(guarded));
    EXPECT_TRUE(HasLine(lines, c.expect)) << c.what << ": " << ::testing::PrintToString(lines);
  }
}

// The listener's check fails the running test, naming the path, and takes a
// new snapshot so that one change is reported once. (A new file also changes
// its folder's modification time, so the folder's own line comes with it.)
TEST(HostGuardTest, CheckFailsTheRunningTestOnce) {
  TempDir dir;
  std::string conf = dir.file("etc-palvenor");
  std::filesystem::create_directories(conf);
  HostGuard guard({conf});
  EXPECT_TRUE(guard.Check("now").empty());
  WriteFile(conf + "/config.json", "{}");
  std::vector<std::string> changes;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    changes = guard.Check("during this test");
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"changed " + conf + " (modified)", "created " + conf + "/config.json"}));
  ASSERT_EQ(failures.size(), 2);
  for (int i = 0; i < failures.size(); ++i) {
    EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());
    EXPECT_THAT(failures.GetTestPartResult(i).message(),
                ::testing::HasSubstr("touched during this test: " + changes[static_cast<size_t>(i)]));
  }
  EXPECT_TRUE(guard.Check("again").empty());
}

// The host's guarded locations are the real system's, whatever root the
// process itself was given.
TEST(HostGuardTest, GuardsTheRealLocations) {
  auto paths = HostGuardedPaths();
  for (const char* p : {"/etc/palvenor", "/etc/system.guid", "/var/log/palvenor", "/tmp/palvenor-agent.sock",
                        "/tmp/palvenor-client.sock", "/tmp/palvenor.lock", "/tmp/palvenor-ui.log"}) {
    EXPECT_NE(std::ranges::find(paths, p), paths.end()) << p;
  }
}

}  // namespace
}  // namespace palvenor::testutil
