#include "intern/system/disk.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::system {
namespace {

// Builds a statfs replacement that reports blocks times bsize free bytes and ignores the path, so
// /x need not exist.
StatfsFunc Free(uint64_t blocks, uint64_t bsize) {
  return [=](const char*, struct statfs* out) {
    *out = {};
    out->f_bavail = blocks;
    out->f_bsize = static_cast<decltype(out->f_bsize)>(bsize);
    return 0;
  };
}

TEST(CheckDiskSpaceTest, ExactNeedPassesOneByteShortFails) {
  // 256 blocks of 4096 bytes: exactly 1 MiB.
  EXPECT_TRUE(CheckDiskSpace("/x", kStateFileSpace, Free(256, 4096)));
  auto st = CheckDiskSpace("/x", kStateFileSpace + 1, Free(256, 4096));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "insufficient disk space: 1048576 bytes available, need 1048577 bytes");
}

TEST(CheckDiskSpaceTest, StatfsFailureIsWrapped) {
  // Sets errno as the real call would, because the check reads it after a nonzero return.
  auto st = CheckDiskSpace("/x", 1, [](const char*, struct statfs*) {
    errno = ENOENT;
    return -1;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to check disk space: no such file or directory");
}

TEST(CheckDiskSpaceTest, RealFileSystem) {
  testutil::TempDir tmp;
  EXPECT_TRUE(CheckDiskSpace(tmp.path(), 1));
  EXPECT_FALSE(CheckDiskSpace(tmp.path() + "/missing", 1));
}

}  // namespace
}  // namespace palvenor::system
