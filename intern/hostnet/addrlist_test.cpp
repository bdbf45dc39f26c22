/*
 * Runs the address helpers over tables of inputs and expected results, comparing networks by their
 * printed texts. The cases pin down how the helpers differ on input they cannot read: the list
 * parser drops it, the single-prefix parser fails, the classifiers answer false, and the route and
 * server helpers report an error text. The localhost lookup and the interface check also depend on
 * the test host.
 */
#include "intern/hostnet/addrlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvenor::hostnet {
namespace {

// Keeps order and duplicates, so one comparison of texts covers masking, order and prefix length.
std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

TEST(ParseIPListTest, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  10.0.0.1 , ,10.8.0.0/16, notanip", {"10.0.0.1/32", "10.8.0.0/16"}},
      {"10.1.2.3/24", {"10.1.2.0/24"}},
      {"", {}},
      {" , ,", {}},
      {"bogus,10.0.0.300", {}},
      {"10.0.0.1,10.0.0.1", {"10.0.0.1/32", "10.0.0.1/32"}},
      {"10.0.0.0/33,192.168.1.1", {"192.168.1.1/32"}},
      {"fd00::1", {"fd00::/32"}},
      {"172.16.5.4/12,\t10.9.9.9\n", {"172.16.0.0/12", "10.9.9.9/32"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(ParseIPList(c.in)), c.want) << c.in;
  }
}

// Host bits are cleared, not refused. A bare address fails here although the list parser takes one
// as /32, and so does an IPv4 length above 32.
TEST(ParseCIDRtoIPNetTest, MasksAndFails) {
  auto net = ParseCIDRtoIPNet("10.1.2.3/24");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->String(), "10.1.2.0/24");
  EXPECT_FALSE(ParseCIDRtoIPNet("10.1.2.3"));
  EXPECT_FALSE(ParseCIDRtoIPNet("10.1.2.3/40"));
}

TEST(FormatIPNetsTest, Cases) {
  EXPECT_EQ(FormatIPNets({}), "[]");
  EXPECT_EQ(FormatIPNets(ParseIPList("10.0.0.5,10.8.0.0/16")), "[10.0.0.5/32, 10.8.0.0/16]");
}

TEST(ClassifyTest, IsIPOrCIDR) {
  struct Case {
    const char* in;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.0/8", true},
                                         {"fd00::1", true},
                                         {"fd00::/64", true},
                                         {"1.2.3.4", true},
                                         {"example.com", false},
                                         {"10.0.0.0/33", false},
                                         {"", false},
                                         {"10.0.0.0/", false}}) {
    EXPECT_EQ(IsIPOrCIDR(c.in), c.want) << c.in;
  }
}

TEST(ClassifyTest, IsRFC1918) {
  struct Case {
    const char* in;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3", true},
                                         {"172.16.0.1", true},
                                         {"172.31.255.255", true},
                                         {"172.32.0.1", false},
                                         {"192.168.7.7", true},
                                         {"::ffff:192.168.1.1", true},
                                         {"198.51.100.1", false},
                                         {"fd00::1", false},
                                         {"nope", false}}) {
    EXPECT_EQ(IsRFC1918(c.in), c.want) << c.in;
  }
}

TEST(ClassifyTest, SameRFC1918Class) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"10.1.1.1", "10.200.0.1", true},
                                         {"10.1.1.1", "192.168.1.1", false},
                                         {"172.32.0.1", "172.32.0.2", false},
                                         {"172.16.0.1", "172.31.0.2", true},
                                         {"192.168.1.1", "192.168.200.9", true},
                                         {"10.0.0.1", "bad", false},
                                         {"198.51.100.1", "198.51.100.2", false}}) {
    EXPECT_EQ(SameRFC1918Class(c.a, c.b), c.want) << c.a << " " << c.b;
  }
}

TEST(ClassifyTest, IsLocalIP) {
  EXPECT_TRUE(IsLocalIP("0.0.0.0"));
  EXPECT_TRUE(IsLocalIP("127.0.0.53"));
  EXPECT_TRUE(IsLocalIP("::1"));
  EXPECT_TRUE(IsLocalIP("::"));
  EXPECT_TRUE(IsLocalIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLocalIP("not an address"));
  // An address of the documentation range is on no interface of a test host.
  EXPECT_FALSE(IsLocalIP("192.0.2.77"));
}

TEST(NameToSubnets32Test, LiteralsNeedNoLookup) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.10", {"192.168.1.10/32"}},
                                         {"10.0.0.0/8", {"10.0.0.0/8"}},
                                         {"10.1.2.3/24", {"10.1.2.3/24"}},
                                         {"2001:db8::1", {}},
                                         {"https://10.2.3.4:8443/x/y", {"10.2.3.4/32"}},
                                         {"http://[2001:db8::5]:80/", {}}}) {
    auto got = NameToSubnets32(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NameToSubnets32Test, EmptyAndResolve) {
  auto empty = NameToSubnets32("  \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty name");
  // "localhost" resolves from /etc/hosts without any DNS traffic; the URL's
  // port and path are not part of the name.
  auto got = NameToSubnets32("https://localhost:8443/a/b?c=d");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_FALSE(got->empty());
  // A host may map localhost to several loopback addresses, so the form of each text is checked
  // and not one exact list.
  for (const auto& s : *got) EXPECT_TRUE(s.starts_with("127.") && s.ends_with("/32")) << s;
}

TEST(RouteDestHostTest, UrlsGiveTheirHostOthersStayAsGiven) {
  EXPECT_EQ(RouteDestHost("https://www.example.com:8443/a?b"), "www.example.com");
  EXPECT_EQ(RouteDestHost("http://[2001:db8::5]:80/"), "2001:db8::5");
  EXPECT_EQ(RouteDestHost("example.com"), "example.com");
  EXPECT_EQ(RouteDestHost("10.0.0.0/8"), "10.0.0.0/8");
}

TEST(NormalizeConfigServerTest, Cases) {
  const std::string d = CentralDomain();
  struct Case {
    std::string in;
    std::string want;  // empty: expect error `err`
    std::string err;
  };
  const std::vector<Case> cases = {
      {"eu1", "https://eu1." + d, ""},
      {"  eu1.staging  ", "https://eu1.staging." + d, ""},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080", ""},
      {"https://config.example.org/api", "https://config.example.org/api", ""},
      {"HTTPS://host", "https://HTTPS://host." + d, ""},
      {"   ", "", "empty server"},
      {"https://", "", "no hostname found in URL"},
      {"http:///path", "", "no hostname found in URL"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeConfigServer(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  auto bad = NormalizeConfigServer("https://exa mple.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid URL format: ")) << bad.error().text();
}

}  // namespace
}  // namespace palvenor::hostnet
