// ResetPeersState on a peer-state store in a temporary root, beside a
// configuration it must leave alone.
#include "intern/connectivity/connection_check.h"

#include "intern/connectivity/wg_apply_test_support.h"
#include "intern/common/clock.h"

namespace palvenor::connectivity {
namespace {

class ResetPeersStateTest : public testing::WgApplyTest {};

TEST_F(ResetPeersStateTest, EveryRecordFreshAndTheConfigurationUntouched) {
  // A clock that moves only when told makes the exact time comparisons below possible.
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
  // This id is not a peer of the configuration. Its record must be reset as well, so the reset
  // cannot go by the configured peers alone.
  store.UpdatePeerState("acme.gone", st);

  // Saved first so that there is a file whose text can be compared after the reset.
  ASSERT_TRUE(config_->Save());
  const std::string saved_before = testutil::ReadFile(paths::GetPaths().ConfigFile);
  const models::Config live_before = Live();

  // Moves time on between writing the records and the reset, so a FirstSync equal to Now() can
  // only be the moment of the reset.
  clock->Advance(std::chrono::seconds(30));
  ResetPeersState(*states_);

  // What the central service sent stays as it was: the configuration holds
  // no connection decisions to reset.
  EXPECT_EQ(Live(), live_before);
  EXPECT_EQ((*Live().Wireguard.Peers)[1].AllowedIPs, "10.77.0.6/32,10.77.0.0/24");
  EXPECT_EQ(testutil::ReadFile(paths::GetPaths().ConfigFile), saved_before) << "the configuration is not rewritten";
  for (const auto* id : {"acme.a", "acme.gone"}) {
    auto [rec, ok] = store.GetPeerState(id);
    ASSERT_TRUE(ok) << id;
    // The reset puts 1 here, not 0: the count of 7 becomes 1.
    EXPECT_EQ(rec.DirectCheckFailed, 1) << id;
    EXPECT_TRUE(rec.DirectCheckNext.IsZero()) << id;
    EXPECT_EQ(rec.FirstSync, Now()) << id;
    EXPECT_EQ(rec.ConnectMethod, stores::ConnectionState::Relayed) << "the state stays";
  }
  // The store's file is read next, so pending changes must be written out first.
  store.Flush();
  EXPECT_NE(testutil::ReadFile(store.path()).find("\"DirectCheckFailed\": 1"), std::string::npos);
  // The clock is process-wide and would otherwise stay in place for later tests.
  SetClock(nullptr);
}

}  // namespace
}  // namespace palvenor::connectivity
