#include "intern/common/write_memo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "intern/testutil/heap.h"

namespace palvenor {
namespace {

class WriteMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/write-memo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove((path_ + ".new").c_str());
    ::rmdir(dir_.c_str());
  }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::trunc) << data; }

  std::string dir_, path_;
};

TEST_F(WriteMemoTest, SameOnlyWhileTheFileIsTheOneWritten) {
  WriteMemo memo;
  EXPECT_FALSE(memo.Same(path_, "a"));
  Write(path_, "abc");
  memo.Remember(path_, "abc");
  EXPECT_TRUE(memo.Same(path_, "abc"));
  EXPECT_FALSE(memo.Same(path_, "abd"));
  EXPECT_FALSE(memo.Same(path_ + "x", "abc"));

  // Replaced by someone else with the same bytes: a new inode.
  Write(path_ + ".new", "abc");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(memo.Same(path_, "abc"));

  memo.Remember(path_, "abc");
  EXPECT_TRUE(memo.Same(path_, "abc"));
  std::remove(path_.c_str());
  EXPECT_FALSE(memo.Same(path_, "abc"));

  // A file whose size does not match what was meant is not remembered.
  Write(path_, "abcd");
  memo.Remember(path_, "abc");
  EXPECT_FALSE(memo.Same(path_, "abc"));
  memo.Remember(path_, "abcd");
  memo.Forget();
  EXPECT_FALSE(memo.Same(path_, "abcd"));
}

TEST_F(WriteMemoTest, UnchangedLooksAtTheFileOnly) {
  WriteMemo memo;
  auto stat_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
  };
  Write(path_, "abc");
  EXPECT_FALSE(memo.Unchanged(path_, stat_of(path_)));
  memo.Remember(path_, "abc");
  EXPECT_TRUE(memo.Unchanged(path_, stat_of(path_)));
  EXPECT_FALSE(memo.Unchanged(path_ + "x", stat_of(path_)));
  Write(path_, "abcd");
  EXPECT_FALSE(memo.Unchanged(path_, stat_of(path_)));
  memo.Remember(path_, "abcd");
  Write(path_ + ".new", "abcd");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(memo.Unchanged(path_, stat_of(path_)));
  memo.Remember(path_, "abcd");
  memo.Forget();
  EXPECT_FALSE(memo.Unchanged(path_, stat_of(path_)));
}

TEST_F(WriteMemoTest, FileIdentityWithoutBytes) {
  auto unchanged = [&](const WriteMemo& memo, const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && memo.Unchanged(path, st);
  };
  WriteMemo memo;
  Write(path_, "abc");
  EXPECT_FALSE(unchanged(memo, path_));
  memo.Remember(path_, "abc");
  memo.RememberFile(path_, 3);
  EXPECT_TRUE(unchanged(memo, path_));
  // No bytes kept: nothing counts as the same content.
  EXPECT_FALSE(memo.Same(path_, "abc"));
  EXPECT_FALSE(memo.Same(path_, ""));
  EXPECT_FALSE(memo.Holds(path_, "abc"));

  // Replaced with the same bytes, or removed: no longer the file written.
  Write(path_ + ".new", "abc");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(unchanged(memo, path_));
  memo.RememberFile(path_, 3);
  EXPECT_TRUE(unchanged(memo, path_));
  std::remove(path_.c_str());
  EXPECT_FALSE(unchanged(memo, path_));

  // A size other than the one meant is not remembered.
  Write(path_, "abcd");
  memo.RememberFile(path_, 3);
  EXPECT_FALSE(unchanged(memo, path_));
}

TEST_F(WriteMemoTest, ReadBytesAreHeldUnlessTheFileChangedDuringTheRead) {
  WriteMemo memo;
  Write(path_, "abc");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  memo.RememberRead(path_, "abc", before);
  EXPECT_TRUE(memo.Holds(path_, "abc"));
  EXPECT_FALSE(memo.Holds(path_, "abd"));
  EXPECT_FALSE(memo.Holds(path_ + "x", "abc"));
  // What was read is what the file holds: a save of the same bytes is
  // skipped.
  EXPECT_TRUE(memo.Same(path_, "abc"));

  // Replaced between the look before the read and the note after it.
  Write(path_ + ".new", "abc");
  ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  memo.RememberRead(path_, "abc", before);
  EXPECT_FALSE(memo.Holds(path_, "abc"));
  EXPECT_FALSE(memo.Same(path_, "abc"));
}

timespec Plus(const timespec& t, int64_t ns) {
  const int64_t total = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec + ns;
  return {static_cast<time_t>(total / 1'000'000'000), static_cast<long>(total % 1'000'000'000)};
}

// A file read when its change time was older than the clock by more than
// the time granularity is current (no need to read it again) until any part
// of its identity moves; one read within that tick ("racy"), or just
// written, never is.
TEST_F(WriteMemoTest, CurrentOnlyForAFileSettledWhenRead) {
  auto stat_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
  };
  Write(path_, "abc");
  const struct stat st = stat_of(path_);
  const int64_t gran = WriteMemo::TimeGranularityNs(st.st_ctim);
  struct Case {
    const char* name;
    int64_t clock_after_ctime_ns;  // the clock at the read, after the change time by this much
    bool current;
  };
  const Case cases[] = {
      {"clock before the change time", -1'000'000, false},
      {"same instant", 0, false},
      {"within the granularity", gran, false},
      {"just past the granularity", gran + 1, true},
      {"a second later", 1'000'000'000 + gran, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteMemo memo;
    memo.RememberRead(path_, "abc", st, Plus(st.st_ctim, tc.clock_after_ctime_ns));
    EXPECT_EQ(memo.Current(path_, stat_of(path_)), tc.current);
    EXPECT_TRUE(memo.Holds(path_, "abc"));
  }

  WriteMemo memo;
  memo.RememberRead(path_, "abc", st);  // no clock: never settled
  EXPECT_FALSE(memo.Current(path_, stat_of(path_)));
  memo.RememberRead(path_, "abc", st, Plus(st.st_ctim, 2 * gran));
  ASSERT_TRUE(memo.Current(path_, stat_of(path_)));
  EXPECT_FALSE(memo.Current(path_ + "x", stat_of(path_)));
  // The change time alone moved (a chmod to the same mode).
  ASSERT_EQ(::chmod(path_.c_str(), st.st_mode & 07777), 0);
  struct stat after = stat_of(path_);
  if (after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
    EXPECT_FALSE(memo.Current(path_, after));
  }
  // A stat that differs only in the change time is not the file read.
  struct stat forged = st;
  forged.st_ctim = Plus(st.st_ctim, 1);
  EXPECT_FALSE(memo.Current(path_, forged));
  // Written by the memo's owner: read once more before it is current.
  memo.RememberRead(path_, "abc", stat_of(path_), Plus(stat_of(path_).st_ctim, 2 * gran));
  ASSERT_TRUE(memo.Current(path_, stat_of(path_)));
  memo.Remember(path_, "abc");
  EXPECT_FALSE(memo.Current(path_, stat_of(path_)));
  EXPECT_TRUE(memo.Same(path_, "abc"));
  // Identity without bytes is never current either.
  memo.RememberRead(path_, "abc", stat_of(path_), Plus(stat_of(path_).st_ctim, 2 * gran));
  memo.RememberFile(path_, 3);
  EXPECT_FALSE(memo.Current(path_, stat_of(path_)));
}

TEST(WriteMemoGranularity, FollowsTheUnitSeenInTheChangeTime) {
  timespec res{};
  ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
  const int64_t tick = static_cast<int64_t>(res.tv_sec) * 1'000'000'000 + res.tv_nsec;
  struct Case {
    long nsec;
    int64_t unit;
  };
  const Case cases[] = {{123456789, 1}, {123456780, 10}, {120000000, 10'000'000}, {100000000, 100'000'000},
                        {0, 2'000'000'000}};
  for (const auto& tc : cases) {
    EXPECT_EQ(WriteMemo::TimeGranularityNs({1'700'000'000, tc.nsec}), tick + tc.unit) << tc.nsec;
  }
}

TEST_F(WriteMemoTest, LargeContentIsFingerprintedNotKept) {
  // A file of a thousand peers: the memo holds a few bytes, not a copy.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  Write(path_, big);
  WriteMemo memo;
  memo.Remember(path_, "");  // the path itself is allocated before the count
  const size_t before = testutil::HeapInUse();
  memo.Remember(path_, big);
  const size_t held = testutil::HeapInUse() - before;
  EXPECT_LT(held, size_t{4096}) << "the memo keeps " << held << " bytes for a text of " << big.size();
  EXPECT_TRUE(memo.Same(path_, big));
  EXPECT_TRUE(memo.Holds(path_, big));

  // One byte changed anywhere, or one byte less: not the same content.
  for (size_t at : {size_t{0}, big.size() / 2, big.size() - 1}) {
    std::string other = big;
    other[at] = other[at] == 'y' ? 'z' : 'y';
    EXPECT_FALSE(memo.Holds(path_, other)) << "byte " << at;
    EXPECT_FALSE(memo.Same(path_, other)) << "byte " << at;
  }
  EXPECT_FALSE(memo.Holds(path_, std::string_view(big).substr(1)));
  EXPECT_FALSE(memo.Holds(path_, big + "x"));
}

}  // namespace
}  // namespace palvenor
