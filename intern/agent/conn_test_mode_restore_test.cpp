/*
 * Runs restoreExpiredTestModes on an in-memory WireGuard device, a fake clock and the fixture's
 * stores, then compares allowed IPs, stored states and log lines. SetUp prepares one peer for each
 * way through the loop: a plain one, a configured relay host, an active relay, and one that is on
 * the device but not in the configuration. The tests change one condition at a time from that
 * start.
 */
#include "intern/agent/conn_test_mode_restore.h"

#include <gtest/gtest.h>

#include "intern/agent/sync_test_support.h"
#include "intern/common/clock.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/testing/memory_device.h"

namespace palvenor::agent {
namespace {

using wireguard::Key;

// The peers of the fixture's configuration, each on an in-memory device with
// its tunnel address as allowed IP.
class TestModeRestoreTest : public testing::SyncPassTest {
 protected:
  void SetUp() override {
    SyncPassTest::SetUp();
    // The back-off times are counted from this moment, which lets the tests expect exact values.
    clock_ = std::make_shared<FakeClock>(Time::FromCivil(2026, 12, 17, 14, 0, 0, 0));
    SetClock(clock_);
    // The device carries the name that restoreExpiredTestModes passes to Apply, so its writes land
    // here.
    device_ = std::make_shared<wireguard::testing::MemoryDevice>(std::string(paths::WgInterface()));
    wireguard::SetControl(device_);
    wireguard::Device dev;
    dev.name = paths::WgInterface();
    for (const char* name : {"beta", "relay", "active", "gone"}) {
      keys_[name] = Key::GeneratePrivate().PublicKey().value();
      wireguard::DevicePeer p;
      p.public_key = keys_[name];
      // The tests look only at how many allowed IPs a peer has: each starts with one, and a
      // cleared peer has none.
      p.allowed_ips = {IPPrefix::Parse("10.77.0.60/32").value()};
      dev.peers.push_back(p);
    }
    device_->Set(dev);
    EditConfig([&](models::Config& c) {
      std::vector<models::Peer> peers;
      // The peer "gone" is left out here, so GetPeer finds nothing for it although the device
      // still holds its key.
      for (const char* name : {"beta", "relay", "active"}) {
        models::Peer p;
        p.NodeID = std::string(name) + ".acme";
        p.Name = name;
        p.PublicKey = keys_[name].Base64();
        p.RelayHost = std::string(name) == "relay";
        peers.push_back(p);
      }
      c.Wireguard.Peers = peers;
    });
    auto& states = (*stores_.peer_states);
    // This peer is no relay host in the configuration; its stored state alone marks it as a relay,
    // so it passes the first relay check and is stopped by the second.
    states.UpdatePeerState("active.acme", {.ConnectMethod = stores::ConnectionState::Direct, .IsActiveRelay = true});
    states.UpdatePeerState("relay.acme", {.ConnectMethod = stores::ConnectionState::RHost});
    // Two failures are already counted, so one expiry must bring the count to three.
    states.UpdatePeerState("beta.acme", {.ConnectMethod = stores::ConnectionState::Direct, .DirectCheckFailed = 2});
  }
  void TearDown() override {
    // The control and the clock are set through global functions, so both are reset here to keep
    // this test's device and time out of later tests.
    wireguard::SetControl(nullptr);
    SetClock(nullptr);
    SyncPassTest::TearDown();
  }

  size_t AllowedCount(const char* name) {
    wireguard::InvalidateWgPeerCache();
    for (const auto& p : device_->Snapshot().peers) {
      if (p.public_key == keys_[name]) return p.allowed_ips.size();
    }
    // No test expects 99, so a peer missing from the device fails the comparison instead of
    // passing as one with an empty list.
    return 99;
  }
  stores::PeerState State(const std::string& id) { return (*stores_.peer_states).GetPeerState(id).first; }

  // Every id gets the same routing state, because the code under test reads only the keys of the
  // map.
  static stores::RoutingStates Expired(std::initializer_list<const char*> ids) {
    stores::RoutingStates out;
    for (const char* id : ids) out[id] = {.TestType = "direct", .OriginalMode = stores::ConnectionState::Relayed};
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<wireguard::testing::MemoryDevice> device_;
  std::map<std::string, Key> keys_;
};

TEST_F(TestModeRestoreTest, RestoreTable) {
  // All four peers go in one call, so a skipped peer must not end the loop for the others.
  restoreExpiredTestModes(Expired({"beta.acme", "relay.acme", "active.acme", "gone.acme"}), flags_, *stores_.config, *stores_.peer_states);
  EXPECT_TRUE(log_.Has("[D] daemon - Restoring 4 expired test modes"));

  // A plain peer: relay mode on the device, one more failed direct check.
  EXPECT_EQ(AllowedCount("beta"), 0u);
  auto beta = State("beta.acme");
  EXPECT_EQ(beta.ConnectMethod, stores::ConnectionState::Relayed);
  EXPECT_EQ(beta.DirectCheckFailed, 3);
  // Third failure of the direct schedule: 5 minutes less 15 s.
  EXPECT_EQ(beta.DirectCheckNext, clock_->Now().Add(std::chrono::minutes(5) - std::chrono::seconds(15)));
  EXPECT_TRUE(log_.Has("Restored peer beta to relay mode after test expiration"));
  // 14:00:00 plus 4 minutes 45 seconds is 14:04:45, and the log leaves out the seconds.
  EXPECT_TRUE(log_.Has("[D] conn - beta - test expired, backoff set (attempt 3, next check at 14:04)")) << log_.All();

  // Relay host and active relay keep their allowed IPs and states.
  EXPECT_EQ(AllowedCount("relay"), 1u);
  EXPECT_EQ(State("relay.acme").ConnectMethod, stores::ConnectionState::RHost);
  EXPECT_TRUE(log_.Has("[W] daemon - Not clearing relay host relay AllowedIPs on test expiration"));
  EXPECT_EQ(AllowedCount("active"), 1u);
  EXPECT_EQ(State("active.acme").ConnectMethod, stores::ConnectionState::Direct);
  EXPECT_TRUE(log_.Has("[W] daemon - Not clearing active relay active AllowedIPs on test expiration"));

  // A peer that left the configuration: only the warning.
  EXPECT_EQ(AllowedCount("gone"), 1u);
  // The unknown peer is skipped before ExpireTestMode, so no state is created for it.
  EXPECT_FALSE((*stores_.peer_states).GetPeerState("gone.acme").second);
  EXPECT_TRUE(log_.Has("[W] daemon - Cannot restore routing for gone.acme - peer not found"));
}

TEST_F(TestModeRestoreTest, APIUnavailableRestoresNothing) {
  flags_.api_available = false;
  restoreExpiredTestModes(Expired({"beta.acme", "gone.acme"}), flags_, *stores_.config, *stores_.peer_states);
  // The count is the size of the map, taken before any lookup, so the peer missing from the
  // configuration is included.
  EXPECT_TRUE(log_.Has("[W] daemon - API unavailable - not reverting 2 expired test modes"));
  EXPECT_EQ(AllowedCount("beta"), 1u);
  EXPECT_EQ(State("beta.acme").ConnectMethod, stores::ConnectionState::Direct);
}

TEST_F(TestModeRestoreTest, DeviceFailureStillMovesThePeerToRelayed) {
  // With the device gone the write fails, yet the stored state must still move to relayed with one
  // more failure.
  device_->SetGone(true);
  restoreExpiredTestModes(Expired({"beta.acme"}), flags_, *stores_.config, *stores_.peer_states);
  EXPECT_TRUE(log_.Has("[E] daemon - Failed to restore peer beta to relay mode: ")) << log_.All();
  auto beta = State("beta.acme");
  EXPECT_EQ(beta.ConnectMethod, stores::ConnectionState::Relayed);
  EXPECT_EQ(beta.DirectCheckFailed, 3);
}

TEST_F(TestModeRestoreTest, PeerWithoutStateGetsOne) {
  (*stores_.peer_states).Clear();
  // With the store cleared, the active-relay check finds nothing and lets the peer through;
  // ExpireTestMode then creates its state, counting from zero to one.
  restoreExpiredTestModes(Expired({"beta.acme"}), flags_, *stores_.config, *stores_.peer_states);
  auto [beta, found] = (*stores_.peer_states).GetPeerState("beta.acme");
  ASSERT_TRUE(found);
  EXPECT_EQ(beta.NodeID, "beta.acme");
  EXPECT_EQ(beta.ConnectMethod, stores::ConnectionState::Relayed);
  EXPECT_EQ(beta.DirectCheckFailed, 1);
}

TEST_F(TestModeRestoreTest, EmptyMapDoesNothing) {
  restoreExpiredTestModes({}, flags_, *stores_.config, *stores_.peer_states);
  // The empty check comes before the first log call, so not even a message about 0 test modes
  // appears.
  EXPECT_FALSE(log_.Has("expired test modes"));
}

}  // namespace
}  // namespace palvenor::agent
