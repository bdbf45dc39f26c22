// The configurator against an in-memory device and the process's
// configuration manager (the state-to-WireGuard rules themselves are tested
// with the peer plan).
#include "intern/connectivity/wg_configurator.h"

#include <gtest/gtest.h>

#include "intern/connectivity/wg_apply_test_support.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using testing::KeyText;
using testing::Texts;

// Carries the public key that AddDevicePeer(1, ...) puts on the device, so a write for this peer
// lands on that entry. Endpoint is left unset; tests that need one fill it in.
models::Peer PeerWithVDevs() {
  models::Peer p;
  p.Name = "laptop";
  p.NodeID = "acme.bob.laptop";
  p.PublicKey = KeyText(1);
  p.SecureIP = "10.77.0.9";
  p.PublicEndpoint = "198.51.100.9:4000";
  p.LocalIP = "192.168.1.20";
  p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}, {.Name = "no address"}};
  return p;
}

TEST(ParseIPNetTest, Cases) {
  struct Case {
    const char* text;
    const char* want;  // "" for the empty network
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"fd00::1", "fd00::1/128"},
      {"10.20.0.7/24", "10.20.0.0/24"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"fd00::1234/64", "fd00::/64"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"gw1.mesh.local", ""},
      {"", ""},
      {"/32", ""},
      {"10.1.2.3/33", ""},
      {"10.1.2", ""},
      {" 10.1.2.3", ""},
  };
  for (const auto& c : cases) {
    IPNet n = ParseIPNet(c.text);
    EXPECT_EQ(n.valid() ? n.String() : "", c.want) << c.text;
  }
  EXPECT_FALSE(ParseIPNet("host").addr().valid()) << "the empty network has no address";
}

TEST(AppendUniqueIPNetTest, ByTextForm) {
  std::vector<IPNet> l;
  l = AppendUniqueIPNet(l, ParseIPNet("10.0.0.1"));
  l = AppendUniqueIPNet(l, ParseIPNet("10.0.0.1/32"));
  l = AppendUniqueIPNet(l, ParseIPNet("10.0.0.7/24"));
  l = AppendUniqueIPNet(l, ParseIPNet("10.0.0.0/24"));
  l = AppendUniqueIPNet(l, ParseIPNet("10.0.0.0/16"));
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.0/24", "10.0.0.0/16"}));
}

class ConfiguratorTest : public testing::WgApplyTest {
 protected:
  void SetUp() override {
    // Has to run first: it creates the configuration manager that UseConfig writes to.
    WgApplyTest::SetUp();
    cfg_.Wireguard.Network = "10.77.0.0/24";
    cfg_.Wireguard.Peers = std::vector<models::Peer>{PeerWithVDevs()};
    (*cfg_.Wireguard.Peers)[0].Endpoint = "203.0.113.1:1";
    UseConfig(cfg_);
  }
  // Kept as a member so that a test can change it and call UseConfig again; changing it alone does
  // not reach the manager.
  models::Config cfg_;
};

// Runs each kind of peer through ApplyState and checks three things: the allowed IPs on the
// device, the keepalive, and the endpoint the peer plan derives for the same state.
TEST_F(ConfiguratorTest, ApplyStateTable) {
  const models::Peer regular = PeerWithVDevs();
  models::Peer server = regular;
  server.Name = "Server";
  models::Peer server_lower = regular;
  server_lower.Name = "server";
  models::Peer relay = regular;
  relay.RelayHost = true;
  // Meets both special rules at once; the expected list has no mesh network, which shows that the
  // name is looked at before the relay flag.
  models::Peer relay_named_server = relay;
  relay_named_server.Name = "Server";
  struct Case {
    const char* name;
    const models::Peer* peer;
    ConnectionState state;
    std::vector<std::string> route_ips;
    std::vector<std::string> device;  // sorted
    int keepalive;
    std::string planned_endpoint;  // what the full sync gives the device afterwards
  } cases[] = {
      {"direct", &regular, ConnectionState::Direct, {"192.0.2.5"},
       {"10.77.0.50/32", "10.77.0.9/32", "192.0.2.5/32"}, 25, "198.51.100.9:4000"},
      {"local", &regular, ConnectionState::Local, {}, {"10.77.0.50/32", "10.77.0.9/32"}, 25, "192.168.1.20:51820"},
      {"relayed: nothing, keepalive off", &regular, ConnectionState::Relayed, {"192.0.2.5"}, {}, 0, "203.0.113.1:1"},
      {"dead", &regular, ConnectionState::Dead, {}, {}, 0, "203.0.113.1:1"},
      {"unknown", &regular, ConnectionState::Unknown, {}, {}, 0, "203.0.113.1:1"},
      {"Server even when dead", &server, ConnectionState::Dead, {"192.0.2.5"}, {"10.77.0.9/32"}, 25,
       "203.0.113.1:1"},
      {"Server even when direct: no endpoint", &server, ConnectionState::Direct, {}, {"10.77.0.9/32"}, 25,
       "203.0.113.1:1"},
      {"name is case-sensitive", &server_lower, ConnectionState::Dead, {}, {}, 0, "203.0.113.1:1"},
      {"relay host whatever the state", &relay, ConnectionState::Relayed, {"192.0.2.5"},
       {"10.77.0.0/24", "10.77.0.9/32"}, 25, "203.0.113.1:1"},
      {"relay host when direct", &relay, ConnectionState::Direct, {}, {"10.77.0.0/24", "10.77.0.9/32"}, 25,
       "203.0.113.1:1"},
      {"Server rule before relay rule", &relay_named_server, ConnectionState::RHost, {}, {"10.77.0.9/32"}, 25,
       "203.0.113.1:1"},
  };
  for (const auto& c : cases) {
    dev_->Set({.name = "pwg0"});
    AddDevicePeer(1, {"10.99.0.1/32"}, 7);
    UseConfig(cfg_);
    WireGuardConfigurator wgc(config_.get(), "pwg0");
    ASSERT_TRUE(wgc.ApplyState(*c.peer, c.state, c.route_ips)) << c.name;
    EXPECT_EQ(DeviceIPs(1), c.device) << c.name;
    EXPECT_EQ(DevicePeer(1)->persistent_keepalive.count(), c.keepalive) << c.name;
    EXPECT_EQ((*Live().Wireguard.Peers)[0].Endpoint, "203.0.113.1:1") << c.name << ": the record is not written";
    models::Peer record = *c.peer;
    record.Endpoint = "203.0.113.1:1";
    const peerplan::PeerFacts facts(c.state);
    EXPECT_EQ(peerplan::PeerEndpoint(record, &facts), c.planned_endpoint) << c.name;
  }
}

TEST_F(ConfiguratorTest, AFailedWriteStoresNothing) {
  // Makes the in-memory device fail, so the error has to come back through WriteAllowedIPs and
  // ApplyPlan to the caller.
  dev_->SetGone(true);
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  auto st = wgc.ApplyState(PeerWithVDevs(), ConnectionState::Direct, {});
  ASSERT_FALSE(st);
  EXPECT_EQ((*Live().Wireguard.Peers)[0].Endpoint, "203.0.113.1:1");
  // Exactly one error line is expected, naming the peer by the first eight characters of its key;
  // the callers above the write must not log the failure again.
  EXPECT_EQ(log_.With("SetAllowedIPs " + KeyText(1).substr(0, 8) + " failed: ").size(), 1u);
}

TEST_F(ConfiguratorTest, LogLines) {
  AddDevicePeer(1, {});
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  ASSERT_TRUE(wgc.ApplyState(PeerWithVDevs(), ConnectionState::Direct, {}));
  EXPECT_TRUE(log_.Has("conn - laptop - applying config: endpoint=198.51.100.9:4000, allowedIPs=2"));
  // The log keeps the order of the plan, the peer's own address first, unlike the sorted list from
  // DeviceIPs.
  EXPECT_TRUE(log_.Has("conn - SetAllowedIPs " + KeyText(1).substr(0, 8) + ": 10.77.0.9/32, 10.77.0.50/32"));
}

TEST_F(ConfiguratorTest, UnparsableNetworksAreLeftOutOfTheWrite) {
  // A relay host in a mesh without a network setting still gets its own
  // address instead of a write the device refuses as a whole.
  cfg_.Wireguard.Network.clear();
  // ApplyState reads the network from the manager's snapshot, so the cleared setting counts only
  // once it is published again.
  UseConfig(cfg_);
  AddDevicePeer(1, {});
  models::Peer relay = PeerWithVDevs();
  relay.RelayHost = true;
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  ASSERT_TRUE(wgc.ApplyState(relay, ConnectionState::RHost, {}));
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.9/32"}));
}

TEST_F(ConfiguratorTest, AddRouteIPsMergesAndAddsKernelRoutes) {
  AddDevicePeer(1, {"10.77.0.9/32", "10.77.0.50/32"});
  // 192.0.2.5 is already routed on the interface; 198.18.0.0/24 is not.
  runner_->OnOutput({"ip", "route", "list", "dev", "pwg0"}, "10.77.0.0/24 proto kernel scope link\n192.0.2.5 scope link\n");
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  ASSERT_TRUE(wgc.AddRouteIPs(PeerWithVDevs(), {"192.0.2.5", "198.18.0.0/24", "10.77.0.9", ""}));
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.50/32", "10.77.0.9/32", "192.0.2.5/32",
                                                    "198.18.0.0/24"}));
  auto calls = runner_->call_texts();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ip route add 198.18.0.0/24 dev pwg0"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ip route add 10.77.0.9/32 dev pwg0"), 1);
  for (const auto& c : calls) EXPECT_NE(c, "ip route add 192.0.2.5/32 dev pwg0") << "route exists already";
}

// A route address over another peer's underlay endpoint would pull that
// peer's WireGuard traffic into the tunnel: it is left out of the write.
TEST_F(ConfiguratorTest, AddRouteIPsLeavesOutNetworksOverTheUnderlay) {
  AddDevicePeer(1, {"10.77.0.9/32"});
  runner_->OnOutput({"ip", "route", "list", "dev", "pwg0"}, "");
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  (void)wgc.AddRouteIPs(PeerWithVDevs(), {"203.0.113.0/28", "127.0.0.77"});
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.9/32"}));
  EXPECT_TRUE(log_.Has("in the tunnel: covers the underlay address 203.0.113.1")) << log_.All();
  EXPECT_TRUE(log_.Has("refusing 127.0.0.77/32 of ")) << log_.All();
  // Refused networks must be skipped in the route step too, not only in the device write.
  for (const auto& c : runner_->call_texts()) EXPECT_FALSE(c.starts_with("ip route add")) << c;
}

TEST_F(ConfiguratorTest, AddRouteIPsErrors) {
  WireGuardConfigurator wgc(config_.get(), "pwg0");
  // No peer is on the device yet, so reading its current list fails and AddRouteIPs returns before
  // it writes or runs anything.
  auto st = wgc.AddRouteIPs(PeerWithVDevs(), {"192.0.2.5"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "peer not found");
  EXPECT_TRUE(runner_->calls().empty()) << "no kernel route without the device write";

  // Route failures are ignored.
  AddDevicePeer(1, {"10.77.0.9/32"});
  // Answers route additions with exit code 2 so that IPRouteAdd fails; the call must still
  // succeed, with the address on the device.
  runner_->On({"ip", "route", "add"}, [](const system::Command&) -> Result<system::CommandResult> {
    return system::CommandResult{.exit_code = 2, .err = "RTNETLINK answers: Operation not permitted\n"};
  });
  EXPECT_TRUE(wgc.AddRouteIPs(PeerWithVDevs(), {"192.0.2.5"}));
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.9/32", "192.0.2.5/32"}));
}

TEST_F(ConfiguratorTest, RouteIPsForPeer) {
  // Passed straight to getRouteIPsForPeer, which works only on its arguments, so this record never
  // goes through the manager.
  models::Config cfg;
  cfg.Routes.Enabled = true;
  cfg.Routes.Gateway = "gw1";
  cfg.Routes.Routes = std::vector<models::Route>{
      {.Dest = "a.example", .Gateway = "", .ResolvedIPs = std::vector<std::string>{"192.0.2.1", "192.0.2.2"},
       .Enabled = true},
      {.Dest = "b.example", .Gateway = "ACME.BOB.GW", .ResolvedIPs = std::vector<std::string>{"192.0.2.1/32"},
       .Enabled = true},
      {.Dest = "off.example", .Gateway = "gw1", .ResolvedIPs = std::vector<std::string>{"192.0.2.9"},
       .Enabled = false},
      {.Dest = "other.example", .Gateway = "gw2", .ResolvedIPs = std::vector<std::string>{"192.0.2.8"},
       .Enabled = true},
  };
  models::Peer gw{.NodeID = "acme.bob.gw", .Name = "office", .PrivateDNS = "gw1.mesh.local", .NetworkGateway = true};
  EXPECT_EQ(getRouteIPsForPeer(gw, cfg), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1/32"}));
  EXPECT_TRUE(log_.Has("conn - office - route a.example IPs: [192.0.2.1 192.0.2.2]"));
  models::Peer not_gw = gw;
  // Either switch alone empties the result: the peer's gateway flag here, and the configuration's
  // Routes.Enabled below.
  not_gw.NetworkGateway = false;
  EXPECT_TRUE(getRouteIPsForPeer(not_gw, cfg).empty());
  cfg.Routes.Enabled = false;
  EXPECT_TRUE(getRouteIPsForPeer(gw, cfg).empty());
}

}  // namespace
}  // namespace palvenor::connectivity
