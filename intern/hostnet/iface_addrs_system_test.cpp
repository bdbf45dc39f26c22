// The netlink address dump against getifaddrs on real interfaces inside a
// throw-away namespace: both list the same addresses, prefix lengths and
// interfaces in the same order, and the readers on top of the dump answer
// as the getifaddrs readers did.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = system::GetRunner().RunChecked(system::Command{.argv = args});
  ASSERT_TRUE(r) << system::CommandText(args) << ": " << r.error().text();
}

int Bits(const uint8_t* mask, int len) {
  int bits = 0;
  for (int i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) bits += (mask[i] >> b) & 1;
  }
  return bits;
}

struct Entry {
  std::string iface;
  std::string prefix;  // address with host bits and prefix length
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.iface << " " << e.prefix; }

// Every IPv4 and IPv6 address as getifaddrs lists it.
std::vector<Entry> FromGetifaddrs(int family) {
  std::vector<Entry> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ADD_FAILURE() << "getifaddrs failed";
    return out;
  }
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int f = ifa->ifa_addr->sa_family;
    if (f != AF_INET && f != AF_INET6) continue;
    if (family != AF_UNSPEC && f != family) continue;
    IPAddr ip;
    int bits = 0;
    if (f == AF_INET) {
      ip = IPAddr::V4(ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr));
      bits = Bits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr), 4);
    } else {
      std::array<uint8_t, 16> b{};
      std::copy_n(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr.s6_addr, 16, b.begin());
      ip = IPAddr::V6(b);
      bits = Bits(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr.s6_addr, 16);
    }
    out.push_back({ifa->ifa_name, IPPrefix(ip, bits).String()});
  }
  freeifaddrs(list);
  return out;
}

std::vector<Entry> FromDump(int family) {
  std::vector<Entry> out;
  auto addrs = ListIfaceAddrs(family);
  if (!addrs) {
    ADD_FAILURE() << addrs.error().text();
    return out;
  }
  for (const auto& a : *addrs) {
    char name[IF_NAMESIZE] = {};
    std::string iface = !a.label.empty() ? a.label : if_indextoname(a.index, name) != nullptr ? name : "?";
    out.push_back({iface, a.prefix.String()});
  }
  return out;
}

TEST(IfaceAddrsSystemTest, DumpListsWhatGetifaddrsLists) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    // A veth pair with several IPv4 and IPv6 addresses (a secondary one and
    // a labelled one among them), a point-to-point address with a peer, and
    // a link that is down.
    Ip({"link", "add", "a0", "type", "veth", "peer", "name", "a0p"});
    Ip({"addr", "add", "198.51.100.2/24", "dev", "a0"});
    Ip({"addr", "add", "198.51.100.9/24", "dev", "a0"});
    Ip({"addr", "add", "203.0.113.5/28", "dev", "a0", "label", "a0:x"});
    Ip({"-6", "addr", "add", "fd00:5::2/64", "dev", "a0", "nodad"});
    Ip({"-6", "addr", "add", "2001:db8:7::1/48", "dev", "a0", "nodad"});
    Ip({"addr", "add", "10.9.0.1", "peer", "10.9.0.2/32", "dev", "a0p"});
    Ip({"link", "set", "a0", "up"});
    Ip({"link", "set", "a0p", "up"});
    Ip({"link", "add", "d1", "type", "veth", "peer", "name", "d1p"});
    Ip({"addr", "add", "192.0.2.77/32", "dev", "d1"});

    for (int family : {AF_UNSPEC, AF_INET, AF_INET6}) {
      SCOPED_TRACE(family);
      const auto want = FromGetifaddrs(family);
      EXPECT_EQ(FromDump(family), want);
      EXPECT_GE(want.size(), family == AF_INET6 ? 3u : 6u) << "the fixture's addresses are all listed";
    }

    // The per-interface reader keeps the kernel's order and host bits.
    for (const char* iface : {"lo", "a0", "a0p", "d1"}) {
      SCOPED_TRACE(iface);
      std::vector<std::string> want;
      for (const auto& e : FromGetifaddrs(AF_UNSPEC)) {
        if (e.iface == iface) want.push_back(e.prefix);
      }
      auto got = InterfaceAddrs(iface);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<std::string> texts;
      for (const auto& p : *got) texts.push_back(p.String());
      EXPECT_EQ(texts, want);
    }
    EXPECT_EQ(GetAddress("a0").value_or(""), "198.51.100.2");
    EXPECT_EQ(GetAddress("d1").value_or(""), "192.0.2.77") << "a link that is down has its address";
    EXPECT_EQ(GetAddress("a0p").value_or(""), "10.9.0.1") << "the local address, not the peer's";
    EXPECT_FALSE(InterfaceAddrs("nosuch0"));
    EXPECT_FALSE(GetAddress("d1x"));

    struct Case {
      const char* ip;
      bool local;
    };
    for (const Case& c : std::vector<Case>{{"198.51.100.9", true},
                                           {"203.0.113.5", true},
                                           {"fd00:5::2", true},
                                           {"2001:db8:7::1", true},
                                           {"::ffff:192.0.2.77", true},
                                           {"10.9.0.1", true},
                                           {"10.9.0.2", false},
                                           {"198.51.100.3", false},
                                           {"fd00:5::3", false},
                                           {"127.0.0.1", true}}) {
      EXPECT_EQ(IsLocalIP(c.ip), c.local) << c.ip;
    }

    // Nothing is kept between reads: an address another program adds or
    // removes is seen by the next read.
    Ip({"addr", "add", "198.51.100.44/24", "dev", "a0"});
    EXPECT_TRUE(IsLocalIP("198.51.100.44"));
    EXPECT_EQ(FromDump(AF_INET), FromGetifaddrs(AF_INET));
    Ip({"addr", "del", "198.51.100.2/24", "dev", "a0"});
    EXPECT_FALSE(IsLocalIP("198.51.100.2"));
    EXPECT_EQ(FromDump(AF_UNSPEC), FromGetifaddrs(AF_UNSPEC));
  });
}

TEST(IfaceAddrsSystemTest, UnknownFamilyIsAnError) {
  auto r = ListIfaceAddrs(AF_PACKET);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "address listing: unknown address family");
}

}  // namespace
}  // namespace palvenor::hostnet
