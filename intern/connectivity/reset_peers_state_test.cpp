// ResetPeersState on the process's configuration manager and peer-state
// store in a temporary root.
#include "intern/connectivity/connection_check.h"

#include "intern/connectivity/wg_apply_test_support.h"
#include "intern/common/clock.h"

namespace palvenor::connectivity {
namespace {

class ResetPeersStateTest : public testing::WgApplyTest {};

TEST_F(ResetPeersStateTest, EveryPeerBackToItsAddressAndEveryRecordFresh) {
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'800'000'000));
  SetClock(clock);
  models::Config cfg;
  cfg.Wireguard.Self = models::Self{.NodeID = "acme.me"};
  cfg.Wireguard.Servers =
      std::vector<models::Peer>{{.NodeID = "acme.hub", .SecureIP = "10.77.0.1", .AllowedIPs = "10.77.0.0/24"}};
  cfg.Wireguard.Peers = std::vector<models::Peer>{
      {.NodeID = "acme.a", .SecureIP = "10.77.0.5", .AllowedIPs = ""},
      {.NodeID = "acme.b", .SecureIP = "10.77.0.6", .AllowedIPs = "10.77.0.6/32,10.77.0.0/24"}};
  UseConfig(cfg);
  auto& store = *states_;
  stores::PeerState st;
  st.ConnectMethod = stores::ConnectionState::Relayed;
  st.DirectCheckFailed = 7;
  st.DirectCheckNext = Now().Add(std::chrono::hours(3));
  st.FirstSync = Now().Add(-std::chrono::hours(5));
  store.UpdatePeerState("acme.a", st);
  store.UpdatePeerState("acme.gone", st);

  clock->Advance(std::chrono::seconds(30));
  ResetPeersState(*config_, *states_);

  auto live = Live();
  EXPECT_EQ((*live.Wireguard.Peers)[0].AllowedIPs, "10.77.0.5/32");
  EXPECT_EQ((*live.Wireguard.Peers)[1].AllowedIPs, "10.77.0.6/32");
  EXPECT_EQ((*live.Wireguard.Servers)[0].AllowedIPs, "10.77.0.0/24") << "hub servers are not changed";
  auto saved = testutil::ReadFile(paths::GetPaths().ConfigFile);
  EXPECT_NE(saved.find("10.77.0.6/32\""), std::string::npos) << "the configuration is saved";
  for (const auto* id : {"acme.a", "acme.gone"}) {
    auto [rec, ok] = store.GetPeerState(id);
    ASSERT_TRUE(ok) << id;
    EXPECT_EQ(rec.DirectCheckFailed, 1) << id;
    EXPECT_TRUE(rec.DirectCheckNext.IsZero()) << id;
    EXPECT_EQ(rec.FirstSync, Now()) << id;
    EXPECT_EQ(rec.ConnectMethod, stores::ConnectionState::Relayed) << "the state stays";
  }
  store.Flush();
  EXPECT_NE(testutil::ReadFile(store.path()).find("\"DirectCheckFailed\": 1"), std::string::npos);
  SetClock(nullptr);
}

}  // namespace
}  // namespace palvenor::connectivity
