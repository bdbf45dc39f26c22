/*
 * Checks the ring by itself, then the thread that follows a real temporary file, then the log
 * calls of App on top of a buffer. The ring tests push directly and compare whole views, on both
 * sides of the point where the ring becomes full. The file tests poll with a time limit, because
 * lines arrive from another thread.
 */
#include "cmd/palvenor-ui/core/log_buffer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "intern/testutil/testutil.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;

TEST(CircularBufferTest, KeepsTheNewest2048) {
  CircularBuffer ring;
  for (int i = 0; i < 2049; ++i) ring.Push(fmt::format("line {:04d}", i));
  auto view = ring.GetData();
  ASSERT_EQ(view.size(), 2048u);
  // "line 0001" is 9 bytes: shown whole.
  EXPECT_EQ(view.front(), "line 0001");
  EXPECT_EQ(view.back(), "line 2048");
  ring.Clear();
  EXPECT_TRUE(ring.GetData().empty());
  // A push after Clear must give a view of one entry; a full flag left set would give 2048.
  ring.Push("after");
  EXPECT_EQ(ring.GetData(), std::vector<std::string>{"after"});
}

// Five entries leave the ring far from full, so this covers the path that cuts without trimming.
// The empty string still counts as an entry, because Push drops nothing.
TEST(CircularBufferTest, CutsTheDate) {
  struct Case {
    std::string line, shown;
  };
  const std::vector<Case> cases = {
      {"2026-01-05T09:03:07.045Z [I] daemon - started", "09:03:07.045Z [I] daemon - started"},
      {"12345678901", "12345678901"},  // 11 bytes: whole
      {"123456789012", "2"},           // 12 bytes: the last only
      {"short", "short"},
      {"", ""},
  };
  CircularBuffer ring;
  for (const auto& c : cases) ring.Push(c.line);
  auto view = ring.GetData();
  ASSERT_EQ(view.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(view[i], cases[i].shown);
}

// Trimming happens only in a full ring, hence exactly 2048 pushes. Cutting first would take the
// two spaces and "2026-01-0", leaving a view that starts with "5T09".
TEST(CircularBufferTest, FullRingTrimsBeforeCutting) {
  CircularBuffer ring;
  for (int i = 0; i < 2048; ++i) ring.Push("  2026-01-05T09:03:07.045Z x  ");
  auto view = ring.GetData();
  ASSERT_EQ(view.size(), 2048u);
  EXPECT_EQ(view[0], "09:03:07.045Z x");
}

TEST(LogBufferTest, LoadsTheTailThenFollows) {
  testutil::TempDir dir;
  const std::string path = dir.file("palvenor.log");
  // The empty line and the line of spaces are dropped when the tail is loaded, which leaves two
  // entries.
  testutil::WriteFile(path, "2026-01-05T09:00:00.000Z [I] a - one\n\n   \n2026-01-05T09:00:01.000Z [I] a - two\n");
  // The callback runs on the follow thread, so the list needs a lock. Both are declared before buf
  // and so outlive that thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> deliveries;
  LogBuffer buf(path, [&](const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    deliveries.push_back(v);
  }, 20ms);
  buf.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return buf.GetData().size() == 2; }, 3s));
  EXPECT_EQ(buf.GetData()[0], "09:00:00.000Z [I] a - one");

  {
    std::ofstream out(path, std::ios::app);
    out << "2026-01-05T09:00:02.000Z [I] a - three\n";
    out << "partial";
    out.flush();
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return buf.GetData().size() == 4; }, 3s));
  {
    std::ofstream out(path, std::ios::app);
    out << " rest\n";
  }
  // A line read before its end arrived shows as two entries.
  ASSERT_TRUE(testutil::WaitUntil([&] { return buf.GetData().size() == 5; }, 3s));
  auto view = buf.GetData();
  EXPECT_EQ(view[2], "09:00:02.000Z [I] a - three");
  EXPECT_EQ(view[3], "partial");
  EXPECT_EQ(view[4], " rest");
  // Stop joins the thread before the lock is taken. Holding mu across the join could deadlock, as
  // the callback takes it too.
  buf.Stop();
  std::lock_guard lock(mu);
  ASSERT_FALSE(deliveries.empty());
  EXPECT_EQ(deliveries.back(), view) << "every delivery is the whole view";

  // Clearing empties the view and leaves the file alone.
  buf.Clear();
  EXPECT_TRUE(buf.GetData().empty());
  EXPECT_NE(testutil::ReadFile(path).find("three"), std::string::npos);
}

// The file cannot be opened, so the task ends without a delivery and the empty callback is not
// called.
TEST(LogBufferTest, MissingFileLeavesTheViewEmpty) {
  testutil::TempDir dir;
  LogBuffer buf(dir.file("absent.log"), nullptr, 20ms);
  buf.Start();
  buf.Stop();
  EXPECT_TRUE(buf.GetData().empty());
}

// The buffer is not started; its one line is pushed by hand. Hiding the window empties what
// LoadLog returns but not the buffer, so the line is back once the window is shown.
TEST(LogBufferTest, LoadLogIsEmptyWhileHidden) {
  testutil::TempDir dir;
  LogBuffer buf(dir.file("absent.log"), nullptr);
  buf.Push("2026-01-05T09:00:00.000Z [I] a - one");
  AppOptions o;
  o.sync_config_manager = false;
  App app(o);
  testing::RecordingContext ctx;
  app.SetContext(&ctx);
  app.SetLogBuffer(&buf);
  app.ShowWindow(false);
  EXPECT_TRUE(app.LoadLog().empty());
  app.ShowWindow(true);
  EXPECT_EQ(app.LoadLog(), std::vector<std::string>{"09:00:00.000Z [I] a - one"});
  app.ClearLogBuffer();
  EXPECT_TRUE(app.LoadLog().empty());
}

}  // namespace
}  // namespace palvenor::uicore
