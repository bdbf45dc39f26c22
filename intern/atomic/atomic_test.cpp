#include "intern/atomic/atomic.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::atomic {
namespace {

namespace fs = std::filesystem;

int TempFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp-")) ++n;
  }
  return n;
}

TEST(AtomicWriteTest, ReplacesContentWithMode) {
  testutil::TempDir tmp;
  std::string path = tmp.file("state.json");
  testutil::WriteFile(path, "old");
  ASSERT_TRUE(WriteFile(path, std::string_view("{\n  \"a\": 1\n}")));
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"a\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(WriteFile(path, std::string_view("secret"), 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TempFiles(tmp.path()), 0);
}

TEST(AtomicWriteTest, FailingReaderLeavesTargetAndNoTempFile) {
  testutil::TempDir tmp;
  std::string path = tmp.file("config.json");
  testutil::WriteFile(path, "previous content");
  int calls = 0;
  Reader half_then_fail = [&](std::span<char> buf) -> Result<size_t> {
    if (++calls == 1) {
      buf[0] = 'x';
      return size_t{1};
    }
    return Fail("reader broke");
  };
  auto st = WriteFile(path, half_then_fail);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "reader broke");
  EXPECT_EQ(testutil::ReadFile(path), "previous content");
  EXPECT_EQ(TempFiles(tmp.path()), 0);
}

TEST(AtomicWriteTest, MissingDirectoryFailsAndCreatesNothing) {
  testutil::TempDir tmp;
  auto st = WriteFile(tmp.path() + "/nope/config.json", std::string_view("x"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(testutil::Exists(tmp.path() + "/nope"));
}

TEST(AtomicWriteTest, FailedRenameIsReportedAndCleanedUp) {
  testutil::TempDir tmp;
  std::string path = tmp.file("target");
  fs::create_directory(path);
  testutil::WriteFile(path + "/inside", "x");  // a non-empty directory cannot be renamed over
  auto st = WriteFile(path, std::string_view("data"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("atomic replace: ")) << st.error().text();
  EXPECT_EQ(TempFiles(tmp.path()), 0);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(AtomicWriteTest, ClosedWritesLeaveTheFileAndNoTempFile) {
  testutil::TempDir tmp;
  std::string path = tmp.file("config.json");
  testutil::WriteFile(path, "old");
  CloseWrites();
  auto st = WriteFile(path, std::string_view("new"));
  OpenWrites();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("state file writes are closed"), std::string::npos) << st.error().text();
  EXPECT_EQ(testutil::ReadFile(path), "old");
  EXPECT_EQ(TempFiles(tmp.path()), 0);
  ASSERT_TRUE(WriteFile(path, std::string_view("new")));
  EXPECT_EQ(testutil::ReadFile(path), "new");
}

TEST(AtomicWriteTest, StaleTemporariesAreRemovedAndNothingElse) {
  testutil::TempDir tmp;
  for (const char* name : {".tmp-config.json123", ".tmp-peer-state.json9", "config.json", "tmp-keep", ".tmpx"}) {
    testutil::WriteFile(tmp.file(name), "x");
  }
  fs::create_directory(tmp.file(".tmp-dir"));
  fs::create_symlink(tmp.file("config.json"), tmp.file(".tmp-link"));
  auto removed = RemoveStaleTemporaries(tmp.path());
  ASSERT_TRUE(removed) << removed.error().text();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{".tmp-config.json123", ".tmp-peer-state.json9"}));
  for (const char* kept : {"config.json", "tmp-keep", ".tmpx", ".tmp-dir", ".tmp-link"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.file(kept)))) << kept;
  }
  // A temporary file newer than the given time (a write of the caller's own
  // process in flight) stays.
  testutil::WriteFile(tmp.file(".tmp-peer-state.json77"), "x");
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto own = RemoveStaleTemporaries(tmp.path(), started);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(own->empty());
  EXPECT_TRUE(fs::exists(tmp.file(".tmp-peer-state.json77")));
  auto later = RemoveStaleTemporaries(tmp.path(), std::chrono::system_clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (std::vector<std::string>{".tmp-peer-state.json77"}));
  auto none = RemoveStaleTemporaries(tmp.path() + "/absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace palvenor::atomic
