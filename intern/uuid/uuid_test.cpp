/*
 * Checks where GetUUID takes the machine identity from: the root line of fstab first, then the
 * stored guid file, and last a new random UUID that it stores. Each test works under its own
 * temporary root, so the host's real files play no part.
 */
#include "intern/uuid/uuid.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::uuid {
namespace {

class GetUUIDTest : public ::testing::Test {
 protected:
  GetUUIDTest() : paths_(paths::Paths::ForRoot(tmp_.path())) {
    std::filesystem::create_directories(tmp_.path() + "/etc");
  }
  // Must stay declared before paths_, whose initializer uses this directory's path.
  testutil::TempDir tmp_;
  paths::Paths paths_;
};

TEST_F(GetUUIDTest, FstabRootLines) {
  struct Case {
    const char* fstab;
    const char* want;  // "" means fstab gives nothing and system.guid is used
  };
  const Case cases[] = {
      {"# comment\nUUID=1234-abcd / ext4 errors=remount-ro 0 1\n", "1234-abcd"},
      {"UUID=aaaa /boot ext4 defaults 0 2\nUUID=bbbb / ext4 defaults 0 1\n", "bbbb"},
      // An indented root line does not count.
      {" UUID=cccc / ext4 defaults 0 1\n", ""},
      // The root device named by path, other UUID lines mount elsewhere.
      {"/dev/vda1 / ext4 defaults 0 1\nUUID=dddd /home ext4 defaults 0 2\n", ""},
      {"#UUID=eeee / ext4 defaults 0 1\n", ""},
      {"UUID=ffff=junk / ext4 defaults 0 1\n", "ffff"},
  };
  // The fallback value ends in a newline that the expected text lacks, so the rows without a
  // usable root line also depend on trimming.
  testutil::WriteFile(paths_.SystemGuidFile, "from-guid-file\n");
  for (const auto& c : cases) {
    testutil::WriteFile(paths_.FstabFile, c.fstab);
    std::string want = *c.want != 0 ? c.want : "from-guid-file";
    EXPECT_EQ(GetUUID(paths_), want) << c.fstab;
  }
}

TEST_F(GetUUIDTest, SystemGuidIsTrimmed) {
  testutil::WriteFile(paths_.SystemGuidFile, "  4f1c2a9e-0000-4000-8000-000000000001\n");
  EXPECT_EQ(GetUUID(paths_), "4f1c2a9e-0000-4000-8000-000000000001");
}

TEST_F(GetUUIDTest, NewIdentityIsStoredWithoutNewline) {
  std::string id = GetUUID(paths_);
  // The fixed 4 is the version digit, and [89ab] is the digit that holds the RFC variant bits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(testutil::ReadFile(paths_.SystemGuidFile), id);
  EXPECT_EQ(GetUUID(paths_), id);  // stable once stored
}

TEST_F(GetUUIDTest, EmptyGuidFileIsReplacedWhole) {
  // An empty file (a write cut short) is replaced by a new file renamed into
  // place, not rewritten in place.
  testutil::WriteFile(paths_.SystemGuidFile, "");
  // The inode tells a rename from a rewrite. The old file still exists while its replacement is
  // being written, so the new one cannot be given the same number.
  struct stat before {};
  ASSERT_EQ(::stat(paths_.SystemGuidFile.c_str(), &before), 0);
  std::string id = GetUUID(paths_);
  struct stat after {};
  ASSERT_EQ(::stat(paths_.SystemGuidFile.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(testutil::ReadFile(paths_.SystemGuidFile), id);
  // The temporary file has to be gone from the directory once the rename is done.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(paths_.SystemGuidFile).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(GetUUIDTest, UnwritableGuidGivesFreshIdentities) {
  // Nothing exists under this root, so there is no identity to read and none gets stored. GetUUID
  // must still return a full UUID, a different one each time.
  paths::Paths nowhere = paths::Paths::ForRoot(tmp_.path() + "/missing-root");
  std::string a = GetUUID(nowhere);
  std::string b = GetUUID(nowhere);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace palvenor::uuid
