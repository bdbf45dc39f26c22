#include "intern/common/write_memo.h"

#include <sys/stat.h>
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
