#include "intern/routes/canon.h"

#include <gtest/gtest.h>

namespace palvenor::routes {
namespace {

TEST(CanonTest, CanonicalV4) {
  struct Case {
    const char* in;
    const char* want;  // "" for none
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.5", "10.0.0.5/32"},
                                         {" 10.2.0.0/16 ", "10.2.0.0/16"},
                                         {"10.1.2.3/16", "10.1.0.0/16"},
                                         {"\t192.168.1.1/32\n", "192.168.1.1/32"},
                                         {"", ""},
                                         {"   ", ""},
                                         {"fd00::1", ""},
                                         {"10.0.0.0/33", ""},
                                         {"example.com", ""}}) {
    auto got = CanonicalV4(c.in);
    EXPECT_EQ(got ? got->String() : std::string(), c.want) << c.in;
  }
}

TEST(CanonTest, DefaultForms) {
  for (const char* t : {"default", "0.0.0.0/0", "0.0.0.0", "0/0", " 0.0.0.0/0 ", "0.0.0.0/1"}) {
    EXPECT_TRUE(IsDefaultForm(t)) << t;
  }
  for (const char* t : {"10.0.0.0/8", "1.0.0.0/8", "", "defaults", "::/0"}) EXPECT_FALSE(IsDefaultForm(t)) << t;
}

TEST(CanonTest, SplitItemsKeepsBlanksSkipsEmpty) {
  EXPECT_EQ(SplitItems(" a,,b ,"), (std::vector<std::string_view>{" a", "b "}));
  EXPECT_TRUE(SplitItems("").empty());
}

}  // namespace
}  // namespace palvenor::routes
