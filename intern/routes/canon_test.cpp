/*
 * Checks how route destination texts are normalised, recognised as default routes, judged to cover
 * a whole address family, and split from comma lists. The tests are table-driven and pass literal
 * texts straight to the functions, with no shared state, so their order does not matter.
 */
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
    // A nullopt result is turned into an empty string to match the table's mark for rejected
    // input.
    EXPECT_EQ(got ? got->String() : std::string(), c.want) << c.in;
  }
}

TEST(CanonTest, DefaultForms) {
  for (const char* t : {"default", "0.0.0.0/0", "0.0.0.0", "0/0", " 0.0.0.0/0 ", "0.0.0.0/1"}) {
    EXPECT_TRUE(IsDefaultForm(t)) << t;
  }
  // "::/0" is refused since the check parses IPv4 only; RoutesEverything handles IPv6 itself.
  for (const char* t : {"10.0.0.0/8", "1.0.0.0/8", "", "defaults", "::/0"}) EXPECT_FALSE(IsDefaultForm(t)) << t;
}

TEST(CanonTest, RoutesEverythingAloneOrTogether) {
  using List = std::vector<std::string>;
  struct Case {
    List in;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{"0.0.0.0/0"}, true},
           {{"default"}, true},
           {{"128.0.0.0/1", "0.0.0.0/1"}, true},
           {{"128.0.0.0/1", "0.0.0.0/2", "64.0.0.0/2"}, true},
           {{"128.0.0.0/1", "64.0.0.0/2", "32.0.0.0/3", "16.0.0.0/4", "8.0.0.0/5", "4.0.0.0/6", "2.0.0.0/7",
             "1.0.0.0/8", "0.0.0.0/8"},
            true},
           {{"::/0"}, true},
           {{" ::/1 ", "8000::/1"}, true},
           {{"8000::/1", "::1/1"}, true},  // host bits set
           {{"8000::/1", "4000::/2", "::/2"}, true},
           {{"128.0.0.0/1"}, false},
           {{"8000::/1"}, false},
           {{"128.0.0.0/1", "64.0.0.0/2", "32.0.0.0/3"}, false},
           {{"128.0.0.0/1", "::/1"}, true},  // ::/1 alone names the IPv6 unspecified network
           {{"128.0.0.0/1", "8000::/1", "10.0.0.0/8"}, false},
           {{"8000::/1", "4000::/2", "2000::/3"}, false},
           {{"10.0.0.0/8", "192.0.2.10", "example.com", "fd00::/8"}, false},
           {{}, false},
       }) {
    EXPECT_EQ(RoutesEverything(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(CanonTest, SplitItemsKeepsBlanksSkipsEmpty) {
  // The second comma directly follows the first and the last one ends the text, so both would give
  // empty items; the blanks in " a" and "b " survive.
  EXPECT_EQ(SplitItems(" a,,b ,"), (std::vector<std::string_view>{" a", "b "}));
  EXPECT_TRUE(SplitItems("").empty());
}

}  // namespace
}  // namespace palvenor::routes
