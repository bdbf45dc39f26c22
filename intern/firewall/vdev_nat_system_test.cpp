// Virtual-device NAT against the real nft, in throw-away namespaces
// (testns). Three boxes: this node (the isolated namespace), another mesh
// node behind "pwg0" (a veth standing in for the tunnel) and the LAN with the
// device behind "up0", the node's uplink.
//
//   mesh  t0 100.64.0.1  <->  pwg0 100.64.0.2  node  up0 192.168.1.2  <->  l0 192.168.1.50  lan
#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/testing/node.h"
#include "intern/firewall/vdev_nat.h"
#include "intern/firewall/verify.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::firewall {
namespace {

// The nft form of the firewall (not the legacy iptables one).

using namespace firewall::testing;

constexpr const char* kDevice = "192.168.1.50";
constexpr int kDevicePort = 8080;
constexpr int kMeshPort = 9090;

TEST(VDevNATSystemTest, LANDeviceIsReachedFromAnotherNodeByItsTunnelAddress) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    paths::SetPathsRoot("/tmp/root");
    std::filesystem::create_directories("/tmp/root/etc/sysctl.d");
    testing::TestFirewall node({.sysctl_drop_in = paths::GetPaths().SysctlDropIn, .loopback_probe = [] { return true; }});
    palvenor::testing::NetNS mesh("vdmesh"), lan("vdlan");
    ASSERT_TRUE(mesh.ok() && lan.ok()) << mesh.error() << lan.error();
    Must({"ip", "link", "add", "pwg0", "type", "veth", "peer", "name", "t0", "netns", mesh.name()});
    Must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "l0", "netns", lan.name()});
    Must({"ip", "addr", "add", "100.64.0.2/24", "dev", "pwg0"});
    Must({"ip", "addr", "add", "192.168.1.2/24", "dev", "up0"});
    Must({"ip", "link", "set", "pwg0", "up"});
    Must({"ip", "link", "set", "up0", "up"});
    Must({"ip", "route", "add", "default", "via", "192.168.1.1", "dev", "up0"});
    Must({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    // The other node sends the devices' tunnel addresses to this node, as
    // its WireGuard allowed IPs would.
    ASSERT_TRUE(mesh.RunAll({{"ip", "addr", "add", "100.64.0.1/24", "dev", "t0"},
                             {"ip", "link", "set", "t0", "up"},
                             {"ip", "route", "add", "100.64.0.50/32", "via", "100.64.0.2"},
                             {"ip", "route", "add", "100.64.0.60/32", "via", "100.64.0.2"}}));
    // The device knows nothing of the mesh: its default route is the node.
    ASSERT_TRUE(lan.RunAll({{"ip", "addr", "add", "192.168.1.50/24", "dev", "l0"},
                            {"ip", "link", "set", "l0", "up"},
                            {"ip", "route", "add", "default", "via", "192.168.1.2"}}));
    // Traffic handed to a veth before the link watch saw its carrier is
    // dropped, and a lost ARP request is only sent again after 1 s.
    WaitLinksUp({"pwg0", "up0"});
    WaitLinksUpIn(mesh.name(), {"t0"});
    WaitLinksUpIn(lan.name(), {"l0"});

    models::Config cfg;
    cfg.Wireguard.Network = "100.64.0.0/24";
    cfg.Wireguard.Self = models::Self{};
    node.SetConfig(cfg);
    ASSERT_TRUE(node.fw.SetupFirewallLinux(true));

    hostnet::UniqueFd device_listener, mesh_listener;
    {
      palvenor::testing::EnterNetNS in(lan.name());
      device_listener = Bound(SOCK_STREAM, kDevice, kDevicePort);
    }
    {
      palvenor::testing::EnterNetNS in(mesh.name());
      mesh_listener = Bound(SOCK_STREAM, "100.64.0.1", kMeshPort);
    }
    ASSERT_TRUE(device_listener.valid() && mesh_listener.valid());

    // Who the device sees when the other node dials this tunnel address
    // ("" when nothing arrived).
    auto device_sees_from_mesh = [&](const char* secure_ip) {
      {
        palvenor::testing::EnterNetNS in(mesh.name());
        Connects(secure_ip, kDevicePort);
      }
      return AcceptedFrom(device_listener.get());
    };
    // Who the other node sees when the device dials it.
    auto mesh_sees_from_device = [&] {
      bool ok = false;
      {
        palvenor::testing::EnterNetNS in(lan.name());
        ok = Connects("100.64.0.1", kMeshPort);
      }
      std::string from = AcceptedFrom(mesh_listener.get());
      return ok ? from : std::string();
    };
    auto dnat_rules = [] {
      std::string listing = testing::Nft({"list", "chain", "ip", "palvenor_nat", "forwards"});
      std::vector<std::string> out;
      size_t pos = 0;
      while ((pos = listing.find("ip daddr", pos)) != std::string::npos) {
        out.push_back(listing.substr(pos, listing.find('\n', pos) - pos));
        ++pos;
      }
      return out;
    };
    auto targets = [] { return testing::Nft({"list", "set", "ip", "palvenor_nat", "vdev_targets"}); };

    EXPECT_EQ(device_sees_from_mesh("100.64.0.50"), "") << "no NAT yet";

    VDevNATReport report;
    ASSERT_TRUE(node.fw.SyncVDevNAT({{"cam", "100.64.0.50", kDevice}}, &report));
    EXPECT_EQ(report.in_place, std::vector<bool>{true});
    EXPECT_EQ(dnat_rules(), std::vector<std::string>{"ip daddr 100.64.0.50 dnat to 192.168.1.50"});
    EXPECT_NE(targets().find("elements = { 192.168.1.50 }"), std::string::npos);
    EXPECT_EQ(device_sees_from_mesh("100.64.0.50"), "192.168.1.2") << "DNAT, then this node's LAN address";
    EXPECT_EQ(mesh_sees_from_device(), "100.64.0.2") << "the device's traffic leaves with this node's tunnel address";

    // A new tunnel address moves the rule.
    ASSERT_TRUE(node.fw.SyncVDevNAT({{"cam", "100.64.0.60", kDevice}}, &report));
    EXPECT_EQ(dnat_rules(), std::vector<std::string>{"ip daddr 100.64.0.60 dnat to 192.168.1.50"});
    EXPECT_EQ(device_sees_from_mesh("100.64.0.60"), "192.168.1.2");
    EXPECT_EQ(device_sees_from_mesh("100.64.0.50"), "") << "the old address leads nowhere";

    // The only device removed (the sync pass has no device to sync then),
    // added again: the add rebuilds the tables, which makes the set afresh;
    // the sync must fill it although the device list is the one it wrote
    // last. A health rebuild takes the same path.
    ASSERT_TRUE(node.fw.Reconfigure());
    EXPECT_EQ(targets().find("elements"), std::string::npos) << "a build makes the set empty";
    ASSERT_TRUE(node.fw.SyncVDevNAT({{"cam", "100.64.0.60", kDevice}}, &report));
    EXPECT_EQ(report.in_place, std::vector<bool>{true});
    EXPECT_NE(targets().find("elements = { 192.168.1.50 }"), std::string::npos);
    EXPECT_EQ(dnat_rules(), std::vector<std::string>{"ip daddr 100.64.0.60 dnat to 192.168.1.50"});
    EXPECT_EQ(mesh_sees_from_device(), "100.64.0.2");
    EXPECT_EQ(device_sees_from_mesh("100.64.0.60"), "192.168.1.2");

    // No device left: the set is emptied, the rules go.
    ASSERT_TRUE(node.fw.SyncVDevNAT({}, &report));
    EXPECT_TRUE(dnat_rules().empty());
    EXPECT_EQ(targets().find("elements"), std::string::npos);
  });
}

}  // namespace
}  // namespace palvenor::firewall
