/*
 * Runs the alert store against a file in a temporary directory, with time from a fixture clock
 * that the tests move by hand. Most of them add alerts, call Flush so that the background save has
 * reached the disk, and then check the list, the file's text or its inode. A second store on the
 * same path stands for a restart.
 */
#include "intern/stores/alerts.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/stores/test_support.h"
#include "intern/testutil/testutil.h"

namespace palvenor::stores {
namespace {

using namespace std::chrono_literals;

// Unlike NewAlert, lets the test choose the creation time and the ID, including an empty ID.
Alert MakeAlert(Time created, std::string id = "id") {
  Alert a;
  a.ID = std::move(id);
  a.Event = kAlertConnected;
  a.Short = "up";
  a.Created = created;
  return a;
}

// Gives 0 when the file can't be examined, so a test must rule out 0 before comparing two results.
ino_t Inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

class AlertsTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  testing::ClockFixture clock;
  // Declared after dir, which it is built from.
  std::string path = dir.file("alerts.json");
};

TEST_F(AlertsTest, CapKeepsNewest1024) {
  AlertStatus s(path);
  for (size_t i = 0; i < kMaxAlerts; ++i) {
    // The times start 30 minutes ago and rise by a second, so the last is 1023 s later, 12 min 57
    // s before now. None is near 12 hours old, which leaves the cap as the only reason for a drop.
    s.AddAlert(MakeAlert(clock.now().Add(-30min).Add(std::chrono::seconds(i)), std::to_string(i)));
  }
  s.AddAlert(MakeAlert(clock.now(), "newest"));
  s.Flush();
  auto list = s.Copy();
  ASSERT_EQ(list.size(), kMaxAlerts);
  EXPECT_EQ(list.front().ID, "1");  // "0", the oldest, went
  EXPECT_EQ(list.back().ID, "newest");
}

TEST_F(AlertsTest, ExpiryBoundary) {
  struct Case {
    Duration age;
    bool kept;
  };
  const Case cases[] = {
      {12h + 1s, false},
      {12h, false},  // not later than now - 12h
      {12h - 1s, true},
      {11h + 59min, true},
  };
  for (const auto& c : cases) {
    AlertStatus s(path);
    // AddAlert prunes after appending, so it can drop the very alert it was given. Load is not
    // called, so each case starts empty although all share one file.
    s.AddAlert(MakeAlert(clock.now().Add(-c.age), "old"));
    auto list = s.Copy();
    bool kept = !list.empty() && list.front().ID == "old";
    EXPECT_EQ(kept, c.kept) << FormatDuration(c.age);
    s.Flush();
  }
}

TEST_F(AlertsTest, FileFormat) {
  AlertStatus s(path);
  // The last argument counts nanoseconds: 5000 comes out as .000005 in the text.
  Alert a = MakeAlert(Time::FromCivil(2026, 3, 1, 11, 0, 0, 5000), "");
  a.Message = "peer came online";
  s.AddAlert(a);
  s.Flush();
  std::string text = testutil::ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("_id"), std::string::npos);
  // rfind with position 0 matches only at the start of the text. Event comes first because the
  // empty ID is left out.
  EXPECT_EQ(text.rfind("{\n  \"Alerts\": [\n    {\n      \"Event\": 1,", 0), 0u) << text;
  EXPECT_NE(text.find("\"Created\": \"2026-03-01T11:00:00.000005Z\""), std::string::npos);

  Alert with_id = MakeAlert(clock.now(), "abc");
  s.AddAlert(with_id);
  s.Flush();
  EXPECT_NE(testutil::ReadFile(path).find("\"_id\": \"abc\""), std::string::npos);
}

TEST_F(AlertsTest, EmptyStoreWritesEmptyList) {
  AlertStatus s(path);
  s.Load();  // no file yet: creates it
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"Alerts\": []\n}\n");
}

TEST_F(AlertsTest, PruneOldRewritesOnlyWhenSomethingWent) {
  AlertStatus s(path);
  s.AddAlert(MakeAlert(clock.now().Add(-1h), "a"));
  s.Flush();
  ino_t before = Inode(path);
  ASSERT_NE(before, 0u);
  s.PruneOld();
  s.Flush();
  EXPECT_EQ(Inode(path), before);  // an atomic write would give a new inode

  // The alert was one hour old, so it is now 13 hours old and must go.
  clock.clock().Advance(12h);
  s.PruneOld();
  s.Flush();
  EXPECT_NE(Inode(path), before);
  EXPECT_TRUE(s.Copy().empty());
}

TEST_F(AlertsTest, LoadKeepsExpiredUntilNextPrune) {
  {
    AlertStatus s(path);
    s.AddAlert(MakeAlert(clock.now().Add(-1h), "a"));
    s.AddAlert(MakeAlert(clock.now(), "b"));
    s.Flush();
  }
  // Now "a" is 12.5 hours old and "b" 11.5. Load keeps both; PruneOld drops only "a".
  clock.clock().Advance(11h + 30min);
  AlertStatus s(path);
  s.Load();
  ASSERT_EQ(s.Copy().size(), 2u);
  EXPECT_EQ(s.Copy()[1].Created, clock.now().Add(-(11h + 30min)));
  s.PruneOld();
  ASSERT_EQ(s.Copy().size(), 1u);
  EXPECT_EQ(s.Copy()[0].ID, "b");
}

TEST_F(AlertsTest, DamagedFileStartsEmptyAndIsReplaced) {
  // The text breaks off inside an entry, so parsing fails as a whole and no entry is taken over.
  testutil::WriteFile(path, "{\"Alerts\": [ {\"Event\": ");
  testing::LogCapture log;
  AlertStatus s(path);
  s.Load();
  EXPECT_TRUE(s.Copy().empty());
  EXPECT_TRUE(log.Has("[E]"));
  s.AddAlert(MakeAlert(clock.now(), "x"));
  s.Flush();
  EXPECT_NE(testutil::ReadFile(path).find("\"x\""), std::string::npos);
}

TEST_F(AlertsTest, NewAlertHasIdAndNow) {
  Alert a = NewAlert();
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.Created, clock.now());
  EXPECT_EQ(a.Event, 0);
}

}  // namespace
}  // namespace palvenor::stores
