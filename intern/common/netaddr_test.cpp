/*
 * Pins down how IP addresses, prefixes and address-and-port pairs are parsed, printed and
 * classified. Good text is parsed and printed back, so the wanted strings fix the canonical
 * spelling as well as acceptance. Bad text sits in tables next to it, and a failing row prints its
 * input.
 */
#include "intern/common/netaddr.h"

#include <gtest/gtest.h>

namespace palvenor {
namespace {

TEST(IPAddrTest, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},        {"198.51.100.7", "198.51.100.7"},
      {"::1", "::1"},                  {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"01.2.3.4", nullptr},           {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},          {"1.2.3.4 ", nullptr},
      {"", nullptr},                   {"fe80::1%eth0", nullptr},
      {"$(id)", nullptr},              {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::TryParse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      // A fatal check, because the next line dereferences ip.
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
}

TEST(IPAddrTest, Classes) {
  // Dereferences unchecked, so pass text that parses.
  auto ip = [](const char* s) { return *IPAddr::TryParse(s); };
  EXPECT_TRUE(ip("10.1.2.3").IsPrivate());
  EXPECT_TRUE(ip("172.31.0.1").IsPrivate());
  EXPECT_FALSE(ip("172.32.0.1").IsPrivate());
  EXPECT_TRUE(ip("192.168.1.1").IsPrivate());
  EXPECT_TRUE(ip("fd00::1").IsPrivate());
  EXPECT_TRUE(ip("169.254.3.4").IsLinkLocalUnicast());
  EXPECT_TRUE(ip("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(ip("127.0.0.128").IsLoopback());
  EXPECT_TRUE(ip("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(ip("224.0.0.251").IsMulticast());
  EXPECT_TRUE(ip("198.51.100.1").IsGlobalUnicast());
  EXPECT_FALSE(ip("255.255.255.255").IsGlobalUnicast());
  EXPECT_EQ(ip("::ffff:1.2.3.4").Unmap(), ip("1.2.3.4"));
  // The first octet lands in the highest byte.
  EXPECT_EQ(ip("1.2.3.4").V4Uint(), 0x01020304u);
}

TEST(IPPrefixTest, ParseContainsMask) {
  auto p = IPPrefix::Parse("10.20.30.40/16");
  ASSERT_TRUE(p);
  // Parsing keeps the host bits; Masked clears them, here the last two octets.
  EXPECT_EQ(p->String(), "10.20.30.40/16");
  EXPECT_EQ(p->Masked().String(), "10.20.0.0/16");
  EXPECT_TRUE(p->Contains(*IPAddr::TryParse("10.20.255.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::TryParse("10.21.0.1")));
  EXPECT_TRUE(IPPrefix::Parse("0.0.0.0/0")->IsDefaultRoute());
  EXPECT_TRUE(IPPrefix::Parse("1.2.3.4/32")->IsSingleIP());
  EXPECT_TRUE(IPPrefix::Parse("10.0.0.0/8")->Overlaps(*IPPrefix::Parse("10.9.0.0/16")));
  EXPECT_FALSE(IPPrefix::Parse("10.0.0.0/8")->Overlaps(*IPPrefix::Parse("11.0.0.0/8")));
  EXPECT_EQ(IPPrefix::Parse("2001:db8::1/33")->Masked().String(), "2001:db8::/33");
  // Rejects a missing, empty, signed or zero-padded length, and one past 32 or 128 bits.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "x/8", "::/129", "1.2.3.4/-1"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
  }
}

TEST(AddrPortTest, ParseAndPrint) {
  auto a = AddrPort::Parse("198.51.100.2:51820");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 51820);
  EXPECT_EQ(a->String(), "198.51.100.2:51820");
  auto b = AddrPort::Parse("[2001:db8::1]:443");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "[2001:db8::1]:443");
  // 65536 is one past the largest port, and IPv6 without brackets leaves the port's colon
  // ambiguous.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "2001:db8::1:443", "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
}

}  // namespace
}  // namespace palvenor
