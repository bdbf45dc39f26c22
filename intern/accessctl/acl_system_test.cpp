// Access control against the real nft, in throw-away namespaces (testns):
// a peer namespace reaches the node through a veth "pwg0" standing in for
// the tunnel, from two tunnel addresses, one granted by the access list
// and one outside it.
#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/accessctl/accessctl.h"
#include "intern/paths/paths.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/testing/node.h"
#include "intern/firewall/verify.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::accessctl {
namespace {

using namespace firewall::testing;

constexpr const char* kNode = "100.64.0.2";
constexpr const char* kMember = "100.64.0.1";
constexpr const char* kOutsider = "100.64.0.3";
constexpr int kService = 8080;

models::Config Node(bool access_control, std::vector<models::ACLEntry> acl) {
  models::Config c;
  c.NodeID = "acme.ops.me";
  c.AccountID = "acme";
  c.Wireguard.Network = "100.64.0.0/24";
  c.Wireguard.Self = models::Self{.NodeID = "acme.ops.me", .AccessControl = access_control};
  c.Wireguard.Self->ACL = std::move(acl);
  c.Wireguard.Peers = std::vector<models::Peer>{{.NodeID = "acme.ops.a", .SecureIP = kMember},
                                                {.NodeID = "acme.dev.x", .SecureIP = kOutsider}};
  return c;
}

// Builds the tables for c (as the daemon does when the switch changes) and
// loads the sets.
void Apply(TestFirewall& node, const models::Config& c, bool rebuild) {
  node.SetConfig(c);
  if (rebuild) {
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));
  }
  node.fw.UpdateACLs(c);
}

TEST(AccessControlSystemTest, TunnelSourcesOutsideTheListAreDropped) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    paths::SetPathsRoot("/tmp/root");
    std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
    TestFirewall node({.sysctl_drop_in = paths::GetPaths().SysctlDropIn,
                       .loopback_probe = [] { return true; },
                       .acl_members = ACLSetMembers});
    palvenor::testing::NetNS peer("aclpeer");
    ASSERT_TRUE(peer.ok()) << peer.error();
    Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"});
    Must({"ip", "link", "add", "pwg0", "type", "veth", "peer", "name", "t0", "netns", peer.name()});
    Must({"ip", "addr", "add", "198.51.100.2/24", "dev", "up0"});
    Must({"ip", "addr", "add", "100.64.0.2/24", "dev", "pwg0"});
    for (const char* l : {"up0", "up0p", "pwg0"}) Must({"ip", "link", "set", l, "up"});
    Must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "up0"});
    ASSERT_TRUE(peer.RunAll({{"ip", "addr", "add", "100.64.0.1/24", "dev", "t0"},
                             {"ip", "addr", "add", "100.64.0.3/24", "dev", "t0"},
                             {"ip", "link", "set", "t0", "up"}}));
    // Traffic handed to a veth before the link watch saw its carrier is
    // dropped, and a lost ARP request is only sent again after 1 s.
    WaitLinksUp({"up0", "up0p", "pwg0"});
    WaitLinksUpIn(peer.name(), {"t0"});
    logging::UpdateSettings("debug", {"acl", "firewall"});
    std::vector<std::string> lines;
    logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    auto logged = [&](std::string_view want) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != l.npos; });
    };

    auto service = Bound(SOCK_STREAM, "0.0.0.0", kService);
    auto probe_port = Bound(SOCK_DGRAM, "0.0.0.0", firewall::kTunnelIDPort);
    ASSERT_TRUE(service.valid() && probe_port.valid());
    // What each tunnel source reaches: the service, the probe port, ping.
    struct Reach {
      bool service = false, probe = false, ping = false;
    };
    auto reach_from = [&](const char* src) {
      Reach r;
      {
        palvenor::testing::EnterNetNS in(peer.name());
        EXPECT_TRUE(in.ok());
        r.service = Connects(kNode, kService, std::string(src));
        auto sock = Bound(SOCK_DGRAM, src, 0);
        SendTo(sock.get(), kNode, firewall::kTunnelIDPort);
      }
      r.probe = Arrived(probe_port.get());
      r.ping = peer.Run({"ping", "-c", "1", "-W", "1", "-I", src, kNode}).has_value();
      while (!AcceptedFrom(service.get()).empty()) {
      }
      return r;
    };

    // On: the member passes, the outsider reaches only the probe port and ping.
    Apply(node, Node(true, {{.ID = "acme.ops.a", .Device = true}}), true);
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements = { 100.64.0.1 }"),
              std::string::npos);
    EXPECT_EQ(Nft({"list", "set", "ip", "palvenor_forward", "acl_network_ips"}).find("elements"), std::string::npos)
        << "no network right granted";
    Reach member = reach_from(kMember), outsider = reach_from(kOutsider);
    EXPECT_TRUE(member.service);
    EXPECT_FALSE(outsider.service) << "outside the list: dropped";
    EXPECT_TRUE(outsider.probe) << "the probe port stays open";
    EXPECT_TRUE(outsider.ping) << "ping stays open";

    // Adding the source lets it through, and the change is logged.
    Apply(node, Node(true, {{.ID = "acme.ops.a", .Device = true}, {.ID = "acme.dev.x", .Device = true}}), false);
    EXPECT_TRUE(reach_from(kOutsider).service);
    EXPECT_TRUE(logged("[I] acl - Device set: +1 -0 (added: 100.64.0.3) (removed: )"));

    // An access list that grants nobody empties the set: nobody passes.
    Apply(node, Node(true, {}), false);
    EXPECT_EQ(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements"), std::string::npos);
    EXPECT_FALSE(reach_from(kMember).service);

    // Off admits everyone.
    Apply(node, Node(false, {}), true);
    EXPECT_TRUE(reach_from(kMember).service);
    EXPECT_TRUE(reach_from(kOutsider).service);

    // Another program deletes a table: the next update rebuilds and refills.
    Apply(node, Node(true, {{.ID = "acme.ops.a", .Device = true, .Network = true}}), true);
    Must({"nft", "delete", "table", "ip", "palvenor_filter"});
    lines.clear();
    node.fw.UpdateACLs(Node(true, {{.ID = "acme.ops.a", .Device = true, .Network = true}}));
    EXPECT_TRUE(logged("[W] acl - Firewall structure missing (external reload?), rebuilding: critical table "
                       "'palvenor_filter' is missing"));
    EXPECT_TRUE(node.fw.VerifyFirewallSetup());
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements = { 100.64.0.1 }"),
              std::string::npos);
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_forward", "acl_network_ips"}).find("elements = { 100.64.0.1 }"),
              std::string::npos);
    EXPECT_TRUE(reach_from(kMember).service);
    EXPECT_FALSE(reach_from(kOutsider).service);

    // The same members again with nftables untouched: nothing is loaded.
    lines.clear();
    node.fw.UpdateACLs(Node(true, {{.ID = "acme.ops.a", .Device = true, .Network = true}}));
    EXPECT_FALSE(logged("Updated nftables ACL sets"));
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements = { 100.64.0.1 }"),
              std::string::npos);

    // Another program empties a set: the next update with the same members
    // fills it again.
    Must({"nft", "flush", "set", "ip", "palvenor_filter", "acl_device_ips"});
    lines.clear();
    node.fw.UpdateACLs(Node(true, {{.ID = "acme.ops.a", .Device = true, .Network = true}}));
    EXPECT_TRUE(logged("Updated nftables ACL sets"));
    EXPECT_NE(Nft({"list", "set", "ip", "palvenor_filter", "acl_device_ips"}).find("elements = { 100.64.0.1 }"),
              std::string::npos);
    EXPECT_TRUE(reach_from(kMember).service);
    logging::SetSink(nullptr);
  });
}

}  // namespace
}  // namespace palvenor::accessctl
