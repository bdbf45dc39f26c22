#include "intern/common/fdio.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor {
namespace {

// Sizes around the points where the read's buffer changes: empty, one
// byte, the first guess for a file without a size, and large files that
// used to be read chunk by chunk.
TEST(ReadWholeFileTest, ReturnsEveryByteOfFilesOfAnySize) {
  testutil::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536},
                      size_t{65537}, size_t{777777}}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const std::string path = dir.file("f" + std::to_string(size));
    testutil::WriteFile(path, text);
    auto got = ReadWholeFile(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == text);
  }
}

// A file that reports no size (as /proc files do) is read to its end.
TEST(ReadWholeFileTest, FileWithoutASizeIsReadToItsEnd) {
  auto got = ReadWholeFile("/proc/self/smaps");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(got->size(), 4096u);  // more than the first buffer: the doubling ran
  EXPECT_EQ(got->back(), '\n');
  EXPECT_EQ(got->find('\0'), std::string::npos);
}

TEST(ReadWholeFileTest, ErrorsNameTheStepAndThePath) {
  testutil::TempDir dir;
  auto missing = ReadWholeFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));
  EXPECT_EQ(missing.error().text(), "open " + dir.file("none") + ": no such file or directory");
  auto directory = ReadWholeFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().IsErrno(EISDIR));
  EXPECT_EQ(directory.error().text(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace palvenor
