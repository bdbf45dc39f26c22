/*
 * Checks that messages and errno stay reachable through wrapped errors, that errno texts start in
 * lower case, and that a Result holds either a value or an error.
 */
#include "intern/common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace palvenor {
namespace {

TEST(ErrorTest, WrappedTextJoinsWithColon) {
  Error inner("connection refused");
  Error mid = Wrap("dial", inner);
  Error outer = Wrap("config download", mid);
  EXPECT_EQ(outer.text(), "config download: dial: connection refused");
  EXPECT_EQ(outer.message(), "config download");
  EXPECT_TRUE(outer.Is("connection refused"));
  // Is compares whole messages, so part of one does not match.
  EXPECT_FALSE(outer.Is("refused"));
}

TEST(ErrorTest, ErrnoTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(PathError("open", "/etc/fstab", ENOENT).text(), "open /etc/fstab: no such file or directory");
}

TEST(ErrorTest, ErrnoSurvivesWrapping) {
  Error e = Wrap("read", ErrnoError(EACCES));
  // The "read" level carries no errno of its own; EACCES comes from the cause.
  EXPECT_EQ(e.sys_errno(), EACCES);
  EXPECT_TRUE(e.IsErrno(EACCES));
  EXPECT_FALSE(Error("plain").IsErrno(EACCES));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  // The return type is spelled out because the two returns have different types.
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd value 3");
}

}  // namespace
}  // namespace palvenor
