// The checks every value passes before it becomes part of an nft statement.
#include "intern/firewall/nft_values.h"

#include <gtest/gtest.h>

#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

// The longest accepted name has 15 characters and the same name with one more is refused. "é0"
// covers bytes outside ASCII, which are negative where char is signed.
TEST(NftValuesTest, InterfaceNames) {
  for (const char* ok : {"pwg0", "eth0", "enp0s31f6", "br-lan.10", "wlan_1", "abcdefghijklmno"}) {
    auto r = NftIfaceName(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, ok);
  }
  for (const char* bad : {"", "eth 0", "eth0\"", "eth0;", "a\nb", "abcdefghijklmnop", "eth0@if5", "x/y", "é0"}) {
    EXPECT_FALSE(NftIfaceName(bad)) << bad;
  }
}

TEST(NftValuesTest, AddressesAndPrefixesArePrintedCanonically) {
  struct Case {
    const char* in;
    const char* out;  // "" when refused
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.0/10"},
      {"100.64.1.7/10", "100.64.0.0/10"},  // host bits cleared
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", ""},
      {"10.0.0.0/33", ""},
      {"010.0.0.0/8", ""},
      {"fd00::/8", ""},
      {"10.0.0.0/8 accept; add table ip evil", ""},
      {"10.0.0.0/8\nadd table ip evil", ""},
      {"10.0.0.0/8 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = NftIPv4Prefix(c.in);
    if (std::string(c.out).empty()) {
      EXPECT_FALSE(r) << c.in << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out);
    }
  }
  // Both ends of the range and their outer neighbours.
  EXPECT_TRUE(NftPort(1));
  EXPECT_TRUE(NftPort(65535));
  EXPECT_FALSE(NftPort(0));
  EXPECT_FALSE(NftPort(65536));
  EXPECT_FALSE(NftPort(-5));
}

TEST(NftValuesTest, PrefixListsKeepValidItemsAndWarnAboutTheRest) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local `lines`, so it must be removed before the test
  // returns.
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* in;
    std::vector<std::string> out;
    const char* match;
    size_t warnings;
  } cases[] = {
      {"", {}, "", 0},
      {"100.64.0.0/10", {"100.64.0.0/10"}, "100.64.0.0/10", 0},
      {"100.64.0.0/10, 10.10.0.0/16,100.64.0.0/10", {"100.64.0.0/10", "10.10.0.0/16"},
       "{ 100.64.0.0/10, 10.10.0.0/16 }", 0},
      {"10.0.0.0/8 accept; add table ip evil", {}, "", 1},
      {"100.64.0.0/10,10.0.0.0/8\nadd table ip evil, 0.0.0.0/0", {"100.64.0.0/10"}, "100.64.0.0/10", 2},
  };
  for (const auto& c : cases) {
    lines.clear();
    auto got = NftPrefixList(c.in, "Network");
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(NftPrefixMatch(got), c.match) << c.in;
    // Splitting happens at commas alone, so the text with ";" is one bad item and gives one
    // warning. The last case has three items: the first is kept, the one with a newline and the /0
    // prefix give two warnings. Dropping a repeat gives none.
    EXPECT_EQ(lines.size(), c.warnings) << c.in;
    for (const auto& l : lines) EXPECT_NE(l.find("[W] firewall - skipping Network item "), std::string::npos) << l;
  }
  logging::SetSink(nullptr);
}

}  // namespace
}  // namespace palvenor::firewall
