/*
 * Runs the writer on real files in temporary directories and reads the backups back by
 * decompressing them. The size test numbers its lines, so the first and last number of each file
 * show whether a line was lost or repeated at a rotation. The others cover pruning by age under a
 * fake clock, a missing directory, and a link at the log path.
 */
#include "intern/logging/rotating_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "intern/testutil/testutil.h"

namespace palvenor::logging {
namespace {

namespace fs = std::filesystem;

// Gives "" when the file cannot be opened, so callers must check that the text is what they
// expect.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Everything except the live log counts, so a leftover plain or partial file would show in the
// number. The stamps have fixed width, so sorting by path also sorts by time.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "palvenor.log") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Numbered lines of 100 bytes, so any file's content tells where it starts.
std::string Chunk(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string line = fmt::format("line {:08d} ", i);
    // The text before the padding has 14 characters; 85 'x' and the line end make 100.
    line.append(99 - line.size(), 'x');
    out += line + "\n";
  }
  return out;
}

TEST(RotatingWriterTest, KeepsThreeCompressedBackupsOfEarlierLines) {
  testutil::TempDir tmp;
  std::string path = tmp.file("palvenor.log");
  RotatingWriter w(path);
  // 50 MB in 1 MB writes (10,000 lines each): five files' worth.
  constexpr int kPerChunk = 10'000;
  // Ten chunks make 10,000,000 bytes and an eleventh would pass 10,485,760, so each file holds
  // ten. The four rotations leave chunks 10 to 39 in the three backups kept and 40 to 49 in the
  // live file.
  for (int c = 0; c < 50; ++c) ASSERT_TRUE(w.Write(Chunk(c * kPerChunk, kPerChunk)));

  auto backups = Backups(tmp.path());
  ASSERT_EQ(backups.size(), 3u);
  int expected_next = -1;
  for (const auto& b : backups) {
    ASSERT_TRUE(b.ends_with(".log.gz")) << b;
    std::string text = Gunzip(b);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 10u * 1024 * 1024);
    // Offset 5 skips "line "; the eight digits follow. The last line starts 100 bytes before the
    // end.
    int first = std::stoi(text.substr(5, 8));
    int last = std::stoi(text.substr(text.size() - 100 + 5, 8));
    EXPECT_EQ(text, Chunk(first, last - first + 1));
    if (expected_next >= 0) {
      EXPECT_EQ(first, expected_next);  // backups are consecutive
    }
    expected_next = last + 1;
  }
  std::string current = testutil::ReadFile(path);
  ASSERT_FALSE(current.empty());
  // The live file must go on exactly where the newest backup stopped.
  EXPECT_EQ(std::stoi(current.substr(5, 8)), expected_next);
  EXPECT_EQ(std::stoi(current.substr(current.size() - 100 + 5, 8)), 50 * kPerChunk - 1);
}

TEST(RotatingWriterTest, RemovesBackupsOlderThanTheAgeLimit) {
  testutil::TempDir tmp;
  auto clock = std::make_shared<FakeClock>(Time::FromCivil(2026, 1, 1, 12, 0, 0));
  SetClock(clock);
  RotatingWriter w(tmp.file("palvenor.log"));
  ASSERT_TRUE(w.Write("first\n"));
  ASSERT_TRUE(w.Rotate());
  ASSERT_EQ(Backups(tmp.path()).size(), 1u);
  std::string old_backup = Backups(tmp.path())[0];

  // The clock now shows 30 January, so the 28-day limit falls on 2 January and the backup of 1
  // January is too old. With two backups at most, the count limit cannot be what removes it.
  clock->Advance(std::chrono::hours(24 * 29));
  ASSERT_TRUE(w.Write("second\n"));
  ASSERT_TRUE(w.Rotate());
  auto left = Backups(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], old_backup);
  EXPECT_EQ(Gunzip(left[0]), "second\n");
  // The clock is shared by the process, so the fake one must not stay for later tests.
  SetClock(nullptr);
}

TEST(RotatingWriterTest, WriteFailsWhenDirectoryIsMissing) {
  testutil::TempDir tmp;
  // The constructor does not touch the disk; the error appears at the first Write. The writer
  // creates no directories itself.
  RotatingWriter w(tmp.path() + "/missing/palvenor.log");
  auto st = w.Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos);
}

}  // namespace
TEST(RotatingWriterTest, LinkAtTheLogPathIsNotFollowed) {
  testutil::TempDir dir;
  const std::string target = dir.file("elsewhere");
  testutil::WriteFile(target, "keep");
  ::chmod(target.c_str(), 0600);
  const std::string path = dir.file("app.log");
  std::filesystem::create_symlink(target, path);
  RotatingWriter w(path);
  EXPECT_FALSE(w.Write("line\n"));
  // Chmod opens the file first when it is closed, so it meets the same refusal as Write.
  EXPECT_FALSE(w.Chmod(0644));
  EXPECT_EQ(testutil::ReadFile(target), "keep");
  // A followed link would have turned 0600 into 0644, so the unchanged mode shows that Chmod did
  // not reach the target.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace palvenor::logging
