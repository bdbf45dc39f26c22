// The single-peer writes the peer plan decides: the keepalive rule of each
// kind of write, and the networks of a gateway after a route change, of a
// relay host after a connection check and of a gateway after the whole
// route list changed.
#include "intern/peerplan/device_write.h"

#include <gtest/gtest.h>

namespace palvenor::peerplan {
namespace {

using V = std::vector<std::string>;

V Texts(const std::vector<IPNet>& nets) {
  V out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}
std::vector<IPNet> Nets(const V& texts) {
  std::vector<IPNet> out;
  for (const auto& t : texts) out.push_back(hostnet::ParseIPNet(t));
  return out;
}

TEST(DeviceWriteTest, KeepaliveOfEachKindOfWrite) {
  EXPECT_TRUE(WriteNetworks("k", Nets({"10.8.0.2/32"})).keepalive);
  EXPECT_FALSE(WriteNetworks("k", {}).keepalive) << "a peer given nothing stays silent";
  EXPECT_FALSE(WriteNetworksSilent("k", Nets({"10.8.0.2/32"})).keepalive);
  const PeerPlan plan = PlanOf("198.51.100.1:1", Nets({"10.8.0.2/32"}));
  EXPECT_EQ(WritePlan("k", plan), (NetworksWrite{.public_key = "k", .networks = plan.networks, .keepalive = true}));
  const models::Peer peer{.PublicKey = "key", .PersistentKeepalive = "15"};
  EXPECT_EQ(WriteEndpoint(peer, "198.51.100.2:2"),
            (EndpointWrite{.public_key = "key", .endpoint = "198.51.100.2:2", .keepalive = "15"}));
}

models::Config RoutedConfig() {
  models::Config cfg;
  cfg.Wireguard.Network = "10.77.0.0/24";
  cfg.Routes.Enabled = true;
  cfg.Routes.Gateway = "gw";
  cfg.Routes.Routes = std::vector<models::Route>{
      {.Dest = "a", .Gateway = "gw", .ResolvedIPs = V{"192.0.2.5", "192.0.2.5/32"}, .Enabled = true},
      {.Dest = "default", .ResolvedIPs = V{"203.0.113.0/24"}, .Enabled = true},
      {.Dest = "elsewhere", .Gateway = "other", .ResolvedIPs = V{"198.18.0.1"}, .Enabled = true},
      {.Dest = "off", .Gateway = "gw", .ResolvedIPs = V{"192.0.2.9"}, .Enabled = false},
  };
  return cfg;
}

TEST(DeviceWriteTest, NetworksOfAGatewayAndARelayHost) {
  const models::Config cfg = RoutedConfig();
  const models::Peer gw{.NodeID = "gw", .Name = "office", .SecureIP = "10.77.0.9", .NetworkGateway = true};
  models::Peer relay_gw = gw;
  relay_gw.RelayHost = true;
  const models::Peer plain{.NodeID = "gw", .Name = "office", .SecureIP = "10.77.0.9"};
  struct Case {
    const char* label;
    std::vector<IPNet> got;
    V want;
  };
  const Case cases[] = {
      {"gateway", GatewayNetworks(cfg, gw), V{"10.77.0.9/32", "192.0.2.5/32", "203.0.113.0/24"}},
      {"relay gateway adds the network", GatewayNetworks(cfg, relay_gw),
       V{"10.77.0.9/32", "192.0.2.5/32", "203.0.113.0/24", "10.77.0.0/24"}},
      {"no longer a gateway", GatewayNetworks(cfg, plain), V{"10.77.0.9/32"}},
      {"active relay", RelayHostNetworks(cfg, relay_gw, true),
       V{"10.77.0.9/32", "10.77.0.0/24", "192.0.2.5/32", "203.0.113.0/24"}},
      {"standby relay", RelayHostNetworks(cfg, relay_gw, false), V{"10.77.0.9/32", "192.0.2.5/32", "203.0.113.0/24"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(c.got), c.want) << c.label;
}

TEST(DeviceWriteTest, RelayHostNetworksLeaveTheUnderlayOut) {
  models::Config cfg = RoutedConfig();
  cfg.Routes.Enabled = false;
  cfg.Wireguard.Peers = std::vector<models::Peer>{{.Endpoint = "10.77.0.200:51820"}};
  const models::Peer relay{.Name = "relay", .SecureIP = "10.77.0.2", .RelayHost = true};
  // The network would cover a peer's real address: it is left out.
  EXPECT_EQ(Texts(RelayHostNetworks(cfg, relay, true)), V{"10.77.0.2/32"});
}

TEST(DeviceWriteTest, RerouteKeepsWhatTheGatewayHoldsLessRoutesItLost) {
  const models::Config cfg = RoutedConfig();
  const models::Peer gw{.NodeID = "gw", .Name = "office", .SecureIP = "10.77.0.9", .NetworkGateway = true};
  const V all{"192.0.2.5", "192.0.2.5/32", "203.0.113.0/24", "198.18.0.1/32", "198.51.100.0/24"};
  const std::vector<IPNet> current = Nets({"10.77.0.9/32", "10.77.0.50/32", "198.51.100.0/24", "203.0.113.0/24"});
  // 198.51.100.0/24 was a route through it and is not any more; the
  // virtual device's address is no route's and stays.
  EXPECT_EQ(Texts(RerouteNetworks(current, all, gw, cfg.Routes)),
            (V{"10.77.0.9/32", "10.77.0.50/32", "203.0.113.0/24", "192.0.2.5/32"}));
}

}  // namespace
}  // namespace palvenor::peerplan
