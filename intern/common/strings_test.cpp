/*
 * Runs both text helpers over tables of input and wanted output, printing the input of a failing
 * row.
 */
#include "intern/common/strings.h"

#include <gtest/gtest.h>

namespace palvenor {
namespace {

// Lower case lies 32 above upper case, so a range one too wide would turn @ into ` or [ into {.
TEST(StringsTest, LowerChangesOnlyASCIILetters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"MiXeD Case 42", "mixed case 42"},
      {"already lower", "already lower"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xc3\x84QUIVALENT", "\xc3\x84quivalent"},  // UTF-8 bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"word", "word"},
      {"  two words \n", "two words"},
      {"\tinner \t space\r\n", "inner \t space"},
      {"\xa0nbsp\xa0", "\xa0nbsp\xa0"},  // not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace palvenor
