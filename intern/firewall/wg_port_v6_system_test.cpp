// WireGuard's internal port behind the proxy, over IPv6: wireguard-go
// listens on every address family, so datagrams from a neighbour's IPv6
// link-local or global address must be stopped like IPv4 ones, while
// loopback (the proxy) and the public port stay open. Real nft in
// throw-away namespaces (testns); a UDP socket on [::] stands in for
// wireguard-go.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/firewall/nft.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/testing/node.h"
#include "intern/firewall/verify.h"
#include "intern/hostnet/dial.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/paths/paths.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

using hostnet::UniqueFd;
using testing::Must;
using testing::Nft;
using testing::TestFirewall;
using testing::WaitLinksUp;
using testing::WaitLinksUpIn;

sockaddr_in6 Addr6(const std::string& addr, int port, const std::string& iface = "") {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr), 1) << addr;
  if (!iface.empty()) sa.sin6_scope_id = ::if_nametoindex(iface.c_str());
  return sa;
}

// A UDP socket on [addr]:port that also takes IPv4, as wireguard-go's does.
UniqueFd Bound6(const std::string& addr, int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa = Addr6(addr, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

// How many of the datagrams waiting on fd arrive within 300 ms (all read).
int Received(int fd) {
  int n = 0;
  char buf[64];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 300) != 1) return n;
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
  }
}

// Sends count datagrams from inside ns to [addr%iface]:port.
void SendFrom(const palvenor::testing::NetNS& ns, const std::string& addr, const std::string& iface, int port,
              int count) {
  palvenor::testing::EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_in6 sa = Addr6(addr, port, iface);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 1) << addr;
  }
}

TEST(WGInternalPortSystemTest, NothingFromOutsideReachesItOverIPv6) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    TestFirewall node({.sysctl_drop_in = "/tmp/root/etc/sysctl.d/90-palvenor.conf"});
    constexpr int kProxy = 41641, kWG = 41000;
    paths::SetPathsRoot("/tmp/root");
    std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
    palvenor::testing::NetNS peer("wg6");
    ASSERT_TRUE(peer.ok()) << peer.error();
    Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "u0", "netns", peer.name()});
    Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"});
    Must({"ip", "-6", "addr", "add", "fe80::2/64", "dev", "up0", "nodad"});
    Must({"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "up0", "nodad"});
    Must({"ip", "link", "set", "up0", "up"});
    Must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"});
    ASSERT_TRUE(peer.RunAll({{"ip", "addr", "add", "198.51.100.1/24", "dev", "u0"},
                             {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "u0", "nodad"},
                             {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "u0", "nodad"},
                             {"ip", "link", "set", "u0", "up"}}));
    // A veth drops what it is handed until the link watch has seen its
    // carrier; a lost neighbour solicitation is only sent again after 1 s.
    WaitLinksUp({"up0"});
    WaitLinksUpIn(peer.name(), {"u0"});
    models::Config cfg;
    cfg.Wireguard.Network = "100.64.0.0/24";
    cfg.Wireguard.Self = models::Self{};
    node.SetConfig(cfg);
    node.SetPorts(ProxyPorts{.public_port = kProxy, .wg_internal_port = kWG});

    UniqueFd wg = Bound6("::", kWG);
    UniqueFd proxy = Bound6("::", kProxy);
    ASSERT_TRUE(wg.valid() && proxy.valid());

    // Without the tables a neighbour reaches the port over IPv6.
    SendFrom(peer, "fe80::2", "u0", kWG, 5);
    EXPECT_EQ(Received(wg.get()), 5) << "the setup delivers link-local datagrams";

    auto st = node.fw.SetupFirewallLinux(true);
    ASSERT_TRUE(st) << st.error().text();
    SendFrom(peer, "fe80::2", "u0", kWG, 20);
    EXPECT_EQ(Received(wg.get()), 0) << "from a link-local address";
    SendFrom(peer, "2001:db8::2", "", kWG, 20);
    EXPECT_EQ(Received(wg.get()), 0) << "from a global address";
    SendFrom(peer, "fe80::2", "u0", kProxy, 3);
    EXPECT_EQ(Received(proxy.get()), 3) << "the public port stays open over IPv6";
    {
      UniqueFd local(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 sa = Addr6("::1", kWG);
      ASSERT_EQ(::sendto(local.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 1);
      EXPECT_EQ(Received(wg.get()), 1) << "loopback (the proxy) still reaches WireGuard";
    }

    // A new internal port moves the guard in both families.
    UniqueFd wg2 = Bound6("::", kWG + 1);
    ASSERT_TRUE(wg2.valid());
    node.SetPorts(ProxyPorts{.public_port = kProxy, .wg_internal_port = kWG + 1});
    ASSERT_TRUE(node.fw.SetWireGuardInternalPort(kWG + 1));
    SendFrom(peer, "fe80::2", "u0", kWG + 1, 10);
    EXPECT_EQ(Received(wg2.get()), 0) << "the new port is guarded over IPv6";
    EXPECT_NE(Nft({"list", "set", "ip6", std::string(kFilterTable), std::string(kWGInternalPortsSet)})
                  .find("elements = { 41001 }"),
              std::string::npos);

    // The verification misses the IPv6 guard once another program removes it.
    ASSERT_TRUE(node.fw.VerifyFirewallSetup());
    Must({"nft", "delete", "table", "ip6", std::string(kFilterTable)});
    auto verified = node.fw.VerifyFirewallSetup();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "critical chain 'ip6 palvenor_filter.input' is missing");

    // A rebuild restores it; a removal takes it away with the others.
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
    SendFrom(peer, "fe80::2", "u0", kWG + 1, 10);
    EXPECT_EQ(Received(wg2.get()), 0);
    ASSERT_TRUE(node.fw.SetupFirewallLinux(false));
    EXPECT_EQ(Nft({"list", "tables"}).find("palvenor_filter"), std::string::npos) << Nft({"list", "tables"});
    SendFrom(peer, "fe80::2", "u0", kWG + 1, 3);
    EXPECT_EQ(Received(wg2.get()), 3) << "without the tables the port is open again";
  });
}

}  // namespace
}  // namespace palvenor::firewall
