/*
 * Checks the line layout and the settings rules with tables, the gating through captured lines,
 * and the file output on a real directory. The logger's state belongs to the process, so what one
 * test sets is still there for the next. For that reason the two tests about untouched state run
 * in a child process and report through its exit status.
 */
#include "intern/logging/logging.h"

#include <sys/stat.h>

#include <filesystem>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"

namespace palvenor::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FormatterTest, FixedLayout) {
  struct Case {
    Time time;
    int level;
    std::string message;
    std::string line;
  };
  // Level 9 lies outside the letter table and must give empty brackets, while 0 is a real level
  // and must print its letter.
  const Case cases[] = {
      {Time::FromCivil(2026, 1, 5, 9, 3, 7, 45'000'000), 4, "startup - Service ready",
       "2026-01-05T09:03:07.045Z [I] startup - Service ready\n"},
      // Milliseconds are cut, never rounded up into the next second.
      {Time::FromCivil(2026, 1, 5, 23, 59, 59, 999'600'000), 2, "x - y", "2026-01-05T23:59:59.999Z [E] x - y\n"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0), 6, "t", "2026-01-05T00:00:00.000Z [T] t\n"},
      // A local time is shown in UTC.
      {Time::FromCivil(2026, 1, 5, 10, 0, 0, 1'000'000, 3600), 3, "w", "2026-01-05T09:00:00.001Z [W] w\n"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0), 9, "odd", "2026-01-05T00:00:00.000Z [] odd\n"},
      {Time::FromCivil(2026, 1, 5, 0, 0, 0, 0), 0, "p", "2026-01-05T00:00:00.000Z [P] p\n"},
  };
  for (const auto& c : cases) {
    std::string line = TsMsgFormatter::Format(Entry{c.time, c.level, c.message});
    EXPECT_EQ(line, c.line);
  }
  // Pins the columns: the stamp fills offsets 0 to 23, the bracket 25 to 27, and the message
  // starts at 29.
  std::string line = TsMsgFormatter::Format(Entry{cases[0].time, 4, "startup - Service ready"});
  EXPECT_EQ(line.substr(25, 3), "[I]");
  EXPECT_EQ(line.substr(29, 7), "startup");
}

TEST(SettingsTest, LevelNames) {
  struct Case {
    const char* name;
    Level level;
  };
  // UpdateSettings knows only lower-case names and neither panic nor fatal. "WARN" and "fatal"
  // thus give Info here, while ParseLevel below accepts both.
  const Case cases[] = {{"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
                        {"warn", Level::Warning}, {"warning", Level::Warning}, {"error", Level::Error},
                        {"WARN", Level::Info}, {"panic", Level::Info}, {"fatal", Level::Info},
                        {"", Level::Info}, {"verbose", Level::Info}};
  for (const auto& c : cases) {
    UpdateSettings(c.name, {});
    EXPECT_EQ(Threshold(), c.level) << c.name;
  }
  // The logger's own parsing is case-insensitive and knows panic and fatal.
  EXPECT_EQ(ParseLevel("WARN"), Level::Warning);
  EXPECT_EQ(ParseLevel("Fatal"), Level::Fatal);
  EXPECT_EQ(ParseLevel("nonsense"), Level::Info);
}

TEST(SettingsTest, AreaListRules) {
  // The same names in reverse count as "all areas" and must come back in canonical order.
  std::vector<std::string> shuffled = CanonicalAreas();
  std::reverse(shuffled.begin(), shuffled.end());
  // One name more than the canonical list makes it a custom list, stored as given.
  std::vector<std::string> plus_discovery = CanonicalAreas();
  plus_discovery.push_back("discovery");

  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> stored;
  };
  // "none" turns everything off only when it stands alone, and a repeated name is not folded into
  // one.
  const Case cases[] = {
      {{}, CanonicalAreas()},
      {{"none"}, {}},
      {{"none", "acl"}, {"none", "acl"}},
      {shuffled, CanonicalAreas()},
      {plus_discovery, plus_discovery},
      {{"sync", "sync"}, {"sync", "sync"}},
  };
  for (const auto& c : cases) {
    UpdateSettings("debug", c.in);
    EXPECT_EQ(EnabledAreas(), c.stored);
  }
}

TEST(GatingTest, DebugLinesFollowAreasAndThreshold) {
  testutil::LogCapture cap;
  cap.Start();
  // Beside "acl", "none" has no special meaning, so acl lines still pass.
  UpdateSettings("debug", {"none", "acl"});
  Debugf("acl", "set {}", 1);
  Debugf("sync", "hidden {}", 2);
  Debug("acl", "plain");
  // Info lines skip the area test: sync is not enabled, yet this one is written.
  Infof("sync", "always {}", 3);

  UpdateSettings("debug", {});  // canonical list: discovery is not in it
  Debugf("discovery", "hidden");

  UpdateSettings("info", {"acl"});  // threshold info hides debug
  Debugf("acl", "hidden");
  Tracef("acl", "hidden");
  Warnf("routes", "warned {}", "x");

  auto lines = cap.Lines();
  // Four of the eight calls get through: two for acl, then the info and the warning line.
  ASSERT_EQ(lines.size(), 4u);
  // Cutting the first 24 characters drops the stamp, which changes with each run.
  EXPECT_EQ(lines[0].substr(24), " [D] acl - set 1\n");
  EXPECT_EQ(lines[1].substr(24), " [D] acl - plain\n");
  EXPECT_EQ(lines[2].substr(24), " [I] sync - always 3\n");
  EXPECT_EQ(lines[3].substr(24), " [W] routes - warned x\n");
}

// Only a process whose areas were never set shows these, so each runs in a
// fresh one (a death test of the "threadsafe" style runs the binary again
// for this test alone); exit status 0 means the check held.
TEST(GatingTest, NoDebugLinesBeforeAreasAreSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testutil::LogCapture cap;
        cap.Start();
        SetThreshold(Level::Trace);
        Debugf("acl", "hidden");
        std::exit(cap.Lines().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// EnableLogging fills the area list only while it is unset. In a shared process an earlier
// UpdateSettings would have set it already, and the test would then prove nothing.
TEST(EnableLoggingTest, FirstSetUpEnablesEveryArea) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnableLogging("", Level::Info);
        std::exit(EnabledAreas() == CanonicalAreas() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogCaptureTest, TakesTheLinesWhileItLivesAndFindsThem) {
  {
    // Given a level and areas, the capture takes lines at once; the one without arguments further
    // down waits for Start.
    testutil::LogCapture cap("trace", {"acl"});
    Tracef("acl", "first {}", 1);
    Warnf("routes", "second");
    Debugf("acl", "first again");
    // The routes line counts although only acl is enabled, as warnings are not gated by area.
    EXPECT_EQ(cap.Lines().size(), 3u);
    EXPECT_TRUE(cap.Has("first"));
    EXPECT_FALSE(cap.Has("third"));
    // The search is by substring: "first 1" and "first again" both match.
    EXPECT_EQ(cap.Count("first"), 2);
    ASSERT_EQ(cap.With("routes").size(), 1u);
    EXPECT_EQ(cap.With("routes")[0].substr(24), " [W] routes - second\n");
    EXPECT_EQ(cap.Messages("W"), std::vector<std::string>{"routes - second"});
    EXPECT_EQ(cap.Messages("T"), std::vector<std::string>{"acl - first 1"});
    // Captured lines already end in '\n' and All adds another, hence the two in a row.
    EXPECT_NE(cap.All().find("first again\n\n"), std::string::npos) << "each line is followed by a line end";
    // Logs from another thread after a delay, so that WaitFor normally has to wait for the line.
    // Five seconds is just the upper bound.
    std::thread later([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Infof("sync", "late line");
    });
    EXPECT_TRUE(cap.WaitFor("late line", std::chrono::seconds(5)));
    later.join();
    // This wait runs out in full, so it is kept short.
    EXPECT_FALSE(cap.WaitFor("never written", std::chrono::milliseconds(10)));
    cap.Clear();
    EXPECT_THAT(cap.Lines(), IsEmpty());
  }
  // Once it is gone the logger writes to its outputs again: a new capture
  // sees only what comes after it.
  Infof("sync", "between");
  testutil::LogCapture cap;
  EXPECT_THAT(cap.Lines(), IsEmpty()) << "nothing before Start";
  cap.Start();
  Infof("sync", "after");
  EXPECT_EQ(cap.Count("between"), 0);
  EXPECT_EQ(cap.Count("after"), 1);
}

TEST(EnableLoggingTest, ClearLogFileWithoutFileFails) {
  // An empty path also drops a file that an earlier test may have left in place.
  EnableLogging("", Level::Info);
  auto st = ClearLogFile();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "log rotator not initialized");
}

TEST(EnableLoggingTest, CreatesDirectoryAndFileAndRotatesOnClear) {
  testutil::TempDir tmp;
  // None of these directories exists yet, so the set-up has to create the whole chain.
  std::string path = tmp.path() + "/var/log/palvenor/palvenor.log";
  EnableLogging(path, Level::Info);
  Infof("startup", "Service {}", "ready");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Holds under any umask, since the mode is set on the open file after it is created.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string content = testutil::ReadFile(path);
  // The exact size shows that the file holds this one line and nothing else.
  ASSERT_EQ(content.size(), 24u + std::string(" [I] startup - Service ready\n").size());
  EXPECT_EQ(content.substr(24), " [I] startup - Service ready\n");

  ASSERT_TRUE(ClearLogFile());
  EXPECT_EQ(testutil::ReadFile(path), "");
  int gz = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/var/log/palvenor")) {
    if (e.path().extension() == ".gz") ++gz;
  }
  // The cleared content must survive as exactly one compressed backup beside the new, empty file.
  EXPECT_EQ(gz, 1);
  // Detaches the logger from the file, so later tests do not write into the temporary directory.
  ResetOutput();
}

}  // namespace
}  // namespace palvenor::logging
