// The relay-host step against an in-memory device, the process's
// configuration manager and peer-state store.
#include "intern/connectivity/relay_allowed_ips.h"

#include <gtest/gtest.h>

#include "intern/connectivity/wg_apply_test_support.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using testing::KeyText;

class RelayStepTest : public testing::WgApplyTest {
 protected:
  void SetUp() override {
    WgApplyTest::SetUp();
    relay1_ = {.NodeID = "acme.ops.r1", .Name = "relay-1", .PublicKey = KeyText(1), .SecureIP = "10.77.0.2",
               .Endpoint = "198.51.100.21:51820", .RelayHost = true};
    relay2_ = {.NodeID = "acme.ops.r2", .Name = "relay-2", .PublicKey = KeyText(2), .SecureIP = "10.77.0.3",
               .Endpoint = "198.51.100.22:51820", .RelayHost = true};
    cfg_.Wireguard.Network = "10.77.0.0/24";
    cfg_.Wireguard.Self = models::Self{.NodeID = "acme.bob.laptop"};
    cfg_.Wireguard.Peers = std::vector<models::Peer>{relay1_, relay2_};
    UseConfig(cfg_);
    AddDevicePeer(1, {"10.77.0.2/32", "10.77.0.0/24"});
    AddDevicePeer(2, {"10.77.0.3/32", "10.77.0.0/24"});
    // The list belongs to the process, not to the fixture, so entries of an earlier test would
    // otherwise stay ahead of these two and change which relay host comes first.
    ClearRelayHostList();
    AppendRelayHost(relay1_);
    AppendRelayHost(relay2_);
    stored_ = Live();
  }
  // The step writes the device only: the configuration stays as the
  // central service sent it.
  void ExpectConfigurationUntouched() { EXPECT_EQ(Live(), stored_); }
  void TearDown() override {
    ExpectConfigurationUntouched();
    WgApplyTest::TearDown();
  }
  bool Active(const std::string& id) { return states_->GetPeerState(id).first.IsActiveRelay; }

  models::Peer relay1_, relay2_;
  models::Config cfg_;
  models::Config stored_;  // the live configuration after set-up
};

// Both qualify, so list order decides: relay-1 sets active_id, and relay-2, whose id differs from
// it, is planned with active = false.
TEST_F(RelayStepTest, FirstActiveRelayKeepsTheNetwork) {
  SetState(relay1_.NodeID, ConnectionState::RHost);
  SetState(relay2_.NodeID, ConnectionState::RHost);
  updateRelayAllowedIPs(cfg_, states_.get());
  // DeviceIPs gives sorted texts, so the network comes first here; the log line checked below
  // keeps the order of the plan, own address first.
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.2/32"}));
  EXPECT_EQ(DeviceIPs(2), (std::vector<std::string>{"10.77.0.3/32"}));
  EXPECT_TRUE(log_.Has("conn - relay host relay-1 AllowedIPs: 10.77.0.2/32,10.77.0.0/24"));
  EXPECT_TRUE(Active(relay1_.NodeID));
  EXPECT_FALSE(Active(relay2_.NodeID));
  EXPECT_TRUE(log_.Has("conn - active relay selected: relay-1"));
  EXPECT_TRUE(log_.Has("conn - relay host relay-1 is active, gets subnet 10.77.0.0/24"));
  EXPECT_TRUE(log_.Has("conn - relay host relay-2 is standby, no subnet"));
  EXPECT_TRUE(log_.Has("conn - relay host relay-2 AllowedIPs: 10.77.0.3/32"));
}

// A relay host that nothing can reach never carries the network, and an
// address that covers the underlay is never its allowed IP.
TEST_F(RelayStepTest, RelayWithoutUsableEndpointIsNeverActive) {
  struct Case {
    const char* endpoint;
  };
  // No address, the unspecified address, loopback and port 0: HasUsableEndpoint refuses each, so
  // have_active is still false when the loop reaches relay-2.
  for (const Case& c : {Case{""}, Case{"0.0.0.0:51820"}, Case{"127.0.0.1:51820"}, Case{"198.51.100.21:0"}}) {
    SCOPED_TRACE(c.endpoint);
    models::Peer unreachable = relay1_;
    unreachable.Endpoint = c.endpoint;
    ClearRelayHostList();
    AppendRelayHost(unreachable);
    AppendRelayHost(relay2_);
    SetState(relay1_.NodeID, ConnectionState::RHost);
    SetState(relay2_.NodeID, ConnectionState::RHost);
    updateRelayAllowedIPs(cfg_, states_.get());
    // relay-1 is still in state RHost, so it is narrowed like any standby rather than skipped.
    EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.2/32"}));
    EXPECT_EQ(DeviceIPs(2), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.3/32"}));
    EXPECT_FALSE(Active(relay1_.NodeID));
    EXPECT_TRUE(Active(relay2_.NodeID));
  }
  // A relay whose tunnel address is the configuration server's.
  cfg_.ConfigServer = "http://198.51.100.2:8080";
  models::Peer over_server = relay1_;
  over_server.SecureIP = "198.51.100.2";
  ClearRelayHostList();
  AppendRelayHost(over_server);
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.0/24"}));
  EXPECT_TRUE(log_.Has("refusing 198.51.100.2/32 of relay-1 in the tunnel: covers the underlay address 198.51.100.2"));
}

TEST_F(RelayStepTest, SecondTakesOverWhenTheFirstIsRelayed) {
  // The first carried the network before.
  stores::PeerState was_active;
  // The whole record is written here because the old mark matters as much as the state: the
  // skipped relay host still adds an outcome with active = false, and that is what clears the
  // mark.
  was_active.ConnectMethod = ConnectionState::Relayed;
  was_active.IsActiveRelay = true;
  states_->UpdatePeerState(relay1_.NodeID, was_active);
  SetState(relay2_.NodeID, ConnectionState::RHost);
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_EQ(DeviceIPs(2), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.3/32"}));
  // The in-memory device leaves the network on both peers, where WireGuard itself would move it to
  // relay-2; the check therefore shows that the step made no write for relay-1.
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.2/32"}))
      << "a relay host that is not in state RHost is left as it is";
  EXPECT_FALSE(log_.Has("relay host relay-1 AllowedIPs:"));
  EXPECT_TRUE(log_.Has("relay host relay-2 AllowedIPs: 10.77.0.3/32,10.77.0.0/24"));
  EXPECT_TRUE(Active(relay2_.NodeID));
  EXPECT_FALSE(Active(relay1_.NodeID)) << "the network moved away from it";
  EXPECT_TRUE(log_.Has("conn - relay host relay-1 is not active (state=Relayed), skipping"));
}

TEST_F(RelayStepTest, NoStateCountsAsUnknown) {
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_TRUE(log_.Has("relay host relay-1 is not active (state=Unknown), skipping"));
  EXPECT_EQ(DeviceIPs(1), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.2/32"}));
  EXPECT_EQ(dev_->writes.load(), 0);
  // Two outcomes still reach the store, and marking must pass over ids that have no record.
  EXPECT_TRUE(states_->GetPeersStateMap().empty()) << "no records are created";
  // With no store the lookup and the marking are both left out.
  updateRelayAllowedIPs(cfg_, nullptr);
  EXPECT_EQ(dev_->writes.load(), 0);
}

TEST_F(RelayStepTest, SelfRelayIsANoOp) {
  SetState(relay1_.NodeID, ConnectionState::RHost);
  cfg_.Wireguard.Self->RelayHost = true;
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_EQ(dev_->writes.load(), 0);
  // The return comes before any marking, so even a relay host in state RHost gets no mark.
  EXPECT_FALSE(Active(relay1_.NodeID));
  EXPECT_TRUE(log_.Has("conn - skipping relay AllowedIPs update (self is relay host)"));
  EXPECT_FALSE(log_.Has("updating relay host AllowedIPs"));
}

TEST_F(RelayStepTest, GatewayRelayKeepsItsRouteAddresses) {
  relay2_.NetworkGateway = true;
  ClearRelayHostList();
  AppendRelayHost(relay1_);
  AppendRelayHost(relay2_);
  cfg_.Routes.Enabled = true;
  cfg_.Routes.Gateway = relay2_.NodeID;
  cfg_.Routes.Routes = std::vector<models::Route>{
      {.Dest = "a", .Gateway = relay2_.NodeID, .ResolvedIPs = std::vector<std::string>{"192.0.2.5", "192.0.2.5/32"},
       .Enabled = true},
      {.Dest = "b", .Gateway = "relay-2", .ResolvedIPs = std::vector<std::string>{"203.0.113.0/24", "bad"},
       .Enabled = true},
      {.Dest = "the default gateway", .Gateway = "", .ResolvedIPs = std::vector<std::string>{"192.0.2.7"},
       .Enabled = true},
      {.Dest = "name in capitals", .Gateway = "RELAY-2", .ResolvedIPs = std::vector<std::string>{"192.0.2.8"},
       .Enabled = true},
      {.Dest = "disabled", .Gateway = "relay-2", .ResolvedIPs = std::vector<std::string>{"192.0.2.9"},
       .Enabled = false},
      {.Dest = "own address", .Gateway = "relay-2", .ResolvedIPs = std::vector<std::string>{"10.77.0.3"},
       .Enabled = true},
  };
  SetState(relay1_.NodeID, ConnectionState::RHost);
  SetState(relay2_.NodeID, ConnectionState::RHost);
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_TRUE(log_.Has("relay host relay-2 AllowedIPs: 10.77.0.3/32,192.0.2.5/32,203.0.113.0/24,192.0.2.7/32,192.0.2.8/32"));
  EXPECT_TRUE(log_.Has("relay host relay-2 is also NetworkGateway, added route IPs"));

  cfg_.Routes.Enabled = false;
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_EQ(DeviceIPs(2), (std::vector<std::string>{"10.77.0.3/32"}));
}

TEST_F(RelayStepTest, FailuresCostOnlyTheirRelay) {
  // The device refuses relay-1's write (its key does not parse); relay-3 is
  // on the device but not in the configuration.
  relay1_.PublicKey = "not-a-key";
  models::Peer relay3{.NodeID = "acme.ops.r3", .Name = "relay-3", .PublicKey = KeyText(3), .SecureIP = "10.77.0.4",
                      .RelayHost = true};
  AddDevicePeer(3, {});
  ClearRelayHostList();
  for (const auto* r : {&relay1_, &relay2_, &relay3}) {
    AppendRelayHost(*r);
    SetState(r->NodeID, ConnectionState::RHost);
  }
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_TRUE(log_.Has("failed to update relay host relay-1 AllowedIPs: failed to parse public key"));
  // relay-1 was selected before its write failed, and have_active stays true, so no later relay
  // host is promoted in the same run.
  EXPECT_EQ(DeviceIPs(2), (std::vector<std::string>{"10.77.0.3/32"})) << "the second stays a standby";
  EXPECT_EQ(DeviceIPs(3), (std::vector<std::string>{"10.77.0.4/32"}));
  EXPECT_FALSE(log_.Has("failed to save relay host")) << "nothing is saved, so nothing fails to be";
  EXPECT_TRUE(log_.Has("relay host relay-3 AllowedIPs: 10.77.0.4/32"));
  // Its outcome has active = true but written = false, which is not enough for the mark.
  EXPECT_FALSE(Active(relay1_.NodeID));
  EXPECT_FALSE(Active(relay2_.NodeID));
  EXPECT_FALSE(Active(relay3.NodeID));
}

TEST_F(RelayStepTest, HubServerRelayCarriesTheNetwork) {
  models::Peer hub{.NodeID = "hub.1", .Name = "hub", .PublicKey = KeyText(9), .SecureIP = "10.77.0.1",
                   .Endpoint = "198.51.100.1:51820", .RelayHost = true};
  cfg_.Wireguard.Servers = std::vector<models::Peer>{hub};
  UseConfig(cfg_);
  // UseConfig has installed a configuration with the hub, so the copy must be taken again or the
  // tear-down would report a change.
  stored_ = Live();
  AddDevicePeer(9, {});
  ClearRelayHostList();
  // relay-1 is listed first but has no record, so its state is Unknown and it is passed over; the
  // hub is the first entry in state RHost.
  AppendRelayHost(relay1_);
  AppendRelayHost(hub);
  SetState(hub.NodeID, ConnectionState::RHost);
  updateRelayAllowedIPs(cfg_, states_.get());
  EXPECT_EQ(DeviceIPs(9), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.1/32"}));
  EXPECT_EQ((*Live().Wireguard.Servers)[0].AllowedIPs, "") << "the hub's text is not written";
  EXPECT_TRUE(Active(hub.NodeID));
}

}  // namespace
}  // namespace palvenor::connectivity
