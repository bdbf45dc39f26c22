// The allowed-IP lists of a tested peer.
#include "intern/connectivity/allowed_ips.h"

#include <gtest/gtest.h>

#include "intern/connectivity/wg_apply_test_support.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using testing::Texts;
using Strings = std::vector<std::string>;

// A gateway that routes can name in two ways, by NodeID or by Name. Of its two virtual devices
// only the first has an address, so the direct list must come out with two entries, not three.
models::Peer Gateway() {
  return {.NodeID = "acme.bob.gw", .Name = "office", .SecureIP = "10.77.0.9", .NetworkGateway = true,
          .VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}, {.Name = "printer"}}};
}

class AllowedIPsTest : public testing::WgApplyTest {
 protected:
  void SetUp() override {
    WgApplyTest::SetUp();
    cfg_.Wireguard.Network = "10.77.0.0/24";
    cfg_.Routes.Enabled = true;
    cfg_.Routes.Gateway = "acme.bob.gw";
    cfg_.Routes.Routes = std::vector<models::Route>{
        {.Dest = "a", .ResolvedIPs = Strings{"192.0.2.5", "203.0.113.0/24"}, .Enabled = true},
        {.Dest = "b", .Gateway = "office", .ResolvedIPs = Strings{"192.0.2.5", "bad"}, .Enabled = true},
        {.Dest = "c", .Gateway = "office", .ResolvedIPs = Strings{"192.0.2.6"}, .Enabled = false},
    };
    // The tests edit cfg_ and then pass it to UseConfig again; an edit alone is not enough to
    // count on.
    UseConfig(cfg_);
  }
  models::Config cfg_;
};

TEST_F(AllowedIPsTest, DirectList) {
  EXPECT_EQ(Texts(DirectList(Gateway())), (Strings{"10.77.0.9/32", "10.77.0.50/32"}));
  // Here VirtualDevices is not set at all, which is a different case from a device without an
  // address.
  models::Peer plain{.SecureIP = "10.77.0.4"};
  EXPECT_EQ(Texts(DirectList(plain)), (Strings{"10.77.0.4/32"}));
}

TEST_F(AllowedIPsTest, EnsureRelaySubnet) {
  models::Peer relay{.SecureIP = "10.77.0.2", .RelayHost = true};
  const auto direct = DirectList(relay);
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, direct, TestParts())), (Strings{"10.77.0.2/32", "10.77.0.0/24"}));
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, {}, TestParts())), (Strings{"10.77.0.0/24"})) << "the revert keeps the network";
  EXPECT_EQ(Texts(ensureRelaySubnet(Gateway(), {}, TestParts())), Strings{}) << "not a relay host";
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, direct, {})), (Strings{"10.77.0.2/32"})) << "no configuration";

  cfg_.Wireguard.Network = "10.77.0.0/24, 10.78.0.0/16,junk,10.79.0.1";
  UseConfig(cfg_);
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, direct, TestParts())),
            (Strings{"10.77.0.2/32", "10.77.0.0/24", "10.78.0.0/16", "10.79.0.1/32"}));
  cfg_.Wireguard.Network = "10.77.0.2/32";
  UseConfig(cfg_);
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, direct, TestParts())), (Strings{"10.77.0.2/32", "10.77.0.2/32"}))
      << "no duplicate test";
  cfg_.Wireguard.Network.clear();
  UseConfig(cfg_);
  EXPECT_EQ(Texts(ensureRelaySubnet(relay, direct, TestParts())), (Strings{"10.77.0.2/32"}));
}

TEST_F(AllowedIPsTest, EnsureGatewayRoutesByState) {
  const auto direct = DirectList(Gateway());
  const Strings with_routes{"10.77.0.9/32", "10.77.0.50/32", "192.0.2.5/32", "203.0.113.0/24", "192.0.2.5/32"};
  const Strings without{"10.77.0.9/32", "10.77.0.50/32"};
  // This has to run before the first SetState below, since it needs a store that holds nothing for
  // the gateway.
  EXPECT_EQ(Texts(ensureGatewayRoutes(Gateway(), direct, TestParts())), without) << "no stored state";
  struct Case {
    ConnectionState state;
    const Strings& want;
  } cases[] = {
      {ConnectionState::Direct, with_routes}, {ConnectionState::Local, with_routes},
      {ConnectionState::Relayed, without},    {ConnectionState::Unknown, without},
      {ConnectionState::Dead, without},       {ConnectionState::RHost, without},
  };
  // Each round overwrites the state of the same node, so the cases also show that the state is
  // read anew at each call.
  for (const auto& c : cases) {
    SetState("acme.bob.gw", c.state);
    EXPECT_EQ(Texts(ensureGatewayRoutes(Gateway(), direct, TestParts())), c.want) << String(c.state);
  }
  models::Peer plain = Gateway();
  plain.NetworkGateway = false;
  // The loop ended with RHost, which would leave the list unchanged by itself. Setting Direct
  // again makes NetworkGateway the one condition that fails here, and keeps the state from hiding
  // the result of the checks that follow.
  SetState("acme.bob.gw", ConnectionState::Direct);
  EXPECT_EQ(Texts(ensureGatewayRoutes(plain, direct, TestParts())), without);
  // The designated initializer leaves the other members of Parts at their defaults, so just one of
  // the two needed objects is present in this check and in the next.
  EXPECT_EQ(Texts(ensureGatewayRoutes(Gateway(), direct, {.config = config_.get()})), without) << "no store";
  EXPECT_EQ(Texts(ensureGatewayRoutes(Gateway(), direct, {.peer_states = states_.get()})), without) << "no config";
  cfg_.Routes.Enabled = false;
  UseConfig(cfg_);
  EXPECT_EQ(Texts(ensureGatewayRoutes(Gateway(), direct, TestParts())), without) << "routes off";
}

}  // namespace
}  // namespace palvenor::connectivity
