// Per-peer writes, the device-peer cache and the full update against the
// in-memory device.
#include "intern/wireguard/peer_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <memory>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/memory_device.h"
#include "intern/wireguard/testing/mesh.h"

namespace palvenor::wireguard {
namespace {

using std::chrono::seconds;

Key K(int n) { return testing::TestKey(n, 0x17); }
IPPrefix P(const char* text) { return *IPPrefix::Parse(text); }

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetPathsRoot(dir_.path());
    std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
    logging::UpdateSettings("trace", {"wireguard", "routes"});
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    });
    dev_ = std::make_shared<testing::MemoryDevice>("pwg0");
    SetControl(dev_);
    states_ = std::make_unique<stores::PeerStateManager>(paths::GetPaths().PeerStateFile);
  }
  void TearDown() override {
    SetControl(nullptr);
    SetClock(nullptr);
    logging::SetSink(nullptr);
    InvalidateWgPeerCache();
  }
  void AddDevicePeer(DevicePeer p) {
    Device d = dev_->Snapshot();
    d.peers.push_back(std::move(p));
    dev_->Set(std::move(d));
    InvalidateWgPeerCache();
  }
  const DevicePeer* Find(const Device& d, const Key& k) {
    for (const auto& p : d.peers) {
      if (p.public_key == k) return &p;
    }
    return nullptr;
  }
  bool Logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  void ClearLog() {
    std::lock_guard lock(log_mu_);
    lines_.clear();
  }

  testutil::TempDir dir_;
  std::shared_ptr<testing::MemoryDevice> dev_;
  // The peer-state store the full updates read, on a file in the test's root.
  std::unique_ptr<stores::PeerStateManager> states_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST_F(DeviceTest, NetworksWriteEmptyListSilencesAndRepeatIsSkipped) {
  AddDevicePeer({.public_key = K(1), .persistent_keepalive = seconds(25), .allowed_ips = {P("10.8.0.2/32")}});
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(1).Base64(), {})));
  EXPECT_EQ(dev_->writes, 1);
  Device d = dev_->Snapshot();
  ASSERT_NE(Find(d, K(1)), nullptr);
  EXPECT_TRUE(Find(d, K(1))->allowed_ips.empty());
  EXPECT_EQ(Find(d, K(1))->persistent_keepalive, seconds(0));
  EXPECT_TRUE(Logged(fmt::format("SetAllowedIPs: 0 IPs for peer {}: []", K(1).Base64().substr(0, 8))));

  // Straight after our own write: the cache was invalidated, so the skip
  // test sees the new state.
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(1).Base64(), {})));
  EXPECT_EQ(dev_->writes, 1);
  EXPECT_TRUE(Logged(fmt::format("SetAllowedIPs: {} unchanged (0 IPs), skipping", K(1).Base64().substr(0, 8))));

  // With addresses the keepalive comes back.
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(1).Base64(), {P("10.8.0.2/32")})));
  EXPECT_EQ(dev_->writes, 2);
  EXPECT_EQ(Find(dev_->Snapshot(), K(1))->persistent_keepalive, seconds(25));
}

TEST_F(DeviceTest, NetworksWriteSkipsReorderedPrefixes) {
  AddDevicePeer({.public_key = K(2), .persistent_keepalive = seconds(25),
                 .allowed_ips = {P("10.8.0.3/32"), P("10.8.1.7/32"), P("192.0.2.0/24")}});
  const std::vector<IPPrefix> reordered = {P("192.0.2.0/24"), P("10.8.0.3/32"), P("10.8.1.7/32")};
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(2).Base64(), reordered)));
  EXPECT_EQ(dev_->writes, 0);
  // Same prefixes but the keepalive state differs: written.
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworksSilent(K(2).Base64(), reordered)));
  EXPECT_EQ(dev_->writes, 1);
  EXPECT_EQ(Find(dev_->Snapshot(), K(2))->persistent_keepalive, seconds(0));
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworksSilent(K(2).Base64(),
                                                          {P("10.8.0.3/32"), P("10.8.1.7/32"), P("192.0.2.0/24")})));
  EXPECT_EQ(dev_->writes, 1);
}

TEST_F(DeviceTest, NetworksWriteNeverCreatesAPeer) {
  AddDevicePeer({.public_key = K(1)});
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(9).Base64(), {P("10.8.0.9/32")})));
  EXPECT_EQ(dev_->writes, 1);
  Device d = dev_->Snapshot();
  EXPECT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(Find(d, K(9)), nullptr);
}

TEST_F(DeviceTest, NetworksWriteErrors) {
  auto st = Apply("pwg0", peerplan::WriteNetworks("not-a-key", {P("10.8.0.9/32")}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to parse public key: ")) << st.error().text();
  EXPECT_EQ(dev_->writes, 0);

  dev_->SetGone(true);
  st = Apply("pwg0", peerplan::WriteNetworks(K(1).Base64(), {P("10.8.0.9/32")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to configure device: no such device");
  EXPECT_TRUE(Logged("SetAllowedIPs: failed to configure device (peer="));
}

TEST_F(DeviceTest, EndpointWriteCreatesAndUpdates) {
  models::Peer p{.PublicKey = K(3).Base64(), .Endpoint = "198.51.100.7:51820", .PersistentKeepalive = "25"};
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint)));
  Device d = dev_->Snapshot();
  const DevicePeer* dp = Find(d, K(3));
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->endpoint.String(), "198.51.100.7:51820");
  EXPECT_TRUE(dp->allowed_ips.empty());
  EXPECT_EQ(dp->persistent_keepalive, seconds(25));  // a new peer takes its configured keepalive

  // Now cached without allowed IPs: silent whatever the configuration says.
  p.Endpoint = "198.51.100.8:4000";
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint)));
  dp = Find(d = dev_->Snapshot(), K(3));
  EXPECT_EQ(dp->endpoint.String(), "198.51.100.8:4000");
  EXPECT_EQ(dp->persistent_keepalive, seconds(0));
  EXPECT_TRUE(dp->allowed_ips.empty());

  // With allowed IPs the configured value applies; they stay as they are.
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(3).Base64(), {P("10.8.0.4/32")})));
  p.PersistentKeepalive = "15";
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint)));
  dp = Find(d = dev_->Snapshot(), K(3));
  EXPECT_EQ(dp->persistent_keepalive, seconds(15));
  ASSERT_EQ(dp->allowed_ips.size(), 1u);
}

TEST_F(DeviceTest, EndpointWriteBadInputWritesNothing) {
  AddDevicePeer({.public_key = K(4), .allowed_ips = {P("10.8.0.5/32")}});
  struct Case {
    models::Peer peer;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {{.PublicKey = K(4).Base64(), .PersistentKeepalive = "x"}, "invalid keepalive \"x\""},
      {{.PublicKey = K(4).Base64(), .PersistentKeepalive = "70000"}, "invalid keepalive \"70000\""},
      {{.PublicKey = K(4).Base64(), .PersistentKeepalive = "-1"}, "invalid keepalive \"-1\""},
      {{.PublicKey = "short"}, "invalid key"},
      {{.PublicKey = K(4).Base64(), .Endpoint = "198.51.100.7"}, ""},
      {{.PublicKey = K(4).Base64(), .Endpoint = "198.51.100.7:99999"}, ""},
  };
  for (const auto& c : cases) {
    auto st = Apply("pwg0", peerplan::WriteEndpoint(c.peer, c.peer.Endpoint));
    ASSERT_FALSE(st) << c.peer.PersistentKeepalive << c.peer.Endpoint;
    EXPECT_TRUE(st.error().text().starts_with(c.error_start)) << st.error().text();
  }
  EXPECT_EQ(dev_->writes, 0);
}

TEST_F(DeviceTest, CacheRefreshesAfter100msAndAfterOwnWrites) {
  // The cache ages by the clock seam's monotonic time, which this test moves.
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'800'000'000), FakeClock::Drive::kAll);
  SetClock(clock);
  AddDevicePeer({.public_key = K(5), .allowed_ips = {P("10.8.0.6/32")}});
  auto& cache = GetWgPeerCacheManager();
  int reads = dev_->reads;
  ASSERT_TRUE(cache.GetWgPeerCached(K(5).Base64()));
  EXPECT_TRUE(cache.GetWgPeerLastHandshake(K(5).Base64()).IsZero());
  EXPECT_EQ(cache.GetAllWgPeers().size(), 1u);
  EXPECT_EQ(dev_->reads, reads);  // the accessor's refresh serves the getters

  clock->Advance(WgPeersCacheManager::kMaxAge);
  ASSERT_TRUE(cache.GetWgPeerCached(K(5).Base64()));
  EXPECT_EQ(dev_->reads, reads);  // 100 ms old is still fresh
  clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(cache.GetWgPeerCached(K(5).Base64()));
  EXPECT_EQ(dev_->reads, reads + 1);

  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(5).Base64(), {})));
  int after_write = dev_->reads;
  auto cached = cache.GetWgPeerCached(K(5).Base64());
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->allowed_ips.empty());
  EXPECT_EQ(dev_->reads, after_write + 1);

  auto missing = cache.GetWgPeerCached(K(6).Base64());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "peer not found");
  EXPECT_TRUE(cache.GetWgPeerLastHandshake(K(6).Base64()).IsZero());
}

// Clearing many peers reads the device once and writes once; the device ends
// as a clear of each peer by itself leaves it; peers already clear write
// nothing, peers the device does not hold are not created, keys that do not
// parse are left out.
TEST_F(DeviceTest, ClearNetworksOfManyPeersInOneWrite) {
  std::vector<std::string> keys;
  for (int n = 1; n <= 40; ++n) {
    DevicePeer p{.public_key = K(n)};
    if (n % 4 != 0) {
      p.allowed_ips = {P(fmt::format("10.8.1.{}/32", n).c_str())};
      p.persistent_keepalive = seconds(25);
    }
    AddDevicePeer(std::move(p));
    keys.push_back(K(n).Base64());
  }
  AddDevicePeer({.public_key = K(99), .allowed_ips = {P("10.8.2.1/32")}});  // not in the list: kept
  keys.push_back(K(77).Base64());  // not on the device
  keys.push_back("not a key");

  // The same clears one by one, on a copy of the device.
  auto reference = std::make_shared<testing::MemoryDevice>("pwg0");
  reference->Set(dev_->Snapshot());
  SetControl(reference);
  for (const auto& k : keys) (void)Apply("pwg0", peerplan::WriteNetworksSilent(k, {}));
  const Device want = reference->Snapshot();
  SetControl(dev_);

  const int reads = dev_->reads, writes = dev_->writes;
  ASSERT_TRUE(ClearNetworks("pwg0", keys));
  EXPECT_EQ(dev_->writes, writes + 1);
  EXPECT_LE(dev_->reads, reads + 1);
  const Device got = dev_->Snapshot();
  ASSERT_EQ(got.peers.size(), want.peers.size());
  for (size_t i = 0; i < got.peers.size(); ++i) {
    SCOPED_TRACE(got.peers[i].public_key.Base64());
    EXPECT_EQ(got.peers[i].public_key, want.peers[i].public_key);
    EXPECT_EQ(got.peers[i].allowed_ips, want.peers[i].allowed_ips);
    EXPECT_EQ(got.peers[i].persistent_keepalive, want.peers[i].persistent_keepalive);
  }
  EXPECT_EQ(got.peers.back().allowed_ips, std::vector<IPPrefix>{P("10.8.2.1/32")});

  // Every peer of the device is clear now: nothing to write for them (a key
  // the cache does not hold is written, as a single clear writes it).
  keys.resize(40);
  ASSERT_TRUE(ClearNetworks("pwg0", keys));
  EXPECT_EQ(dev_->writes, writes + 1);

  // A device that fails the write gives its error.
  AddDevicePeer({.public_key = K(120), .allowed_ips = {P("10.8.3.1/32")}});
  InvalidateWgPeerCache();
  dev_->SetGone(true);
  EXPECT_FALSE(ClearNetworks("pwg0", {K(120).Base64()}));
}

// The whole-device live read answers what the one-peer live read answers, and
// the invalidation count moves with every write of this package, failed or
// not, so that a holder of such a read knows it may be out of date.
TEST_F(DeviceTest, WholeDeviceLiveReadAndTheWriteCount) {
  AddDevicePeer({.public_key = K(5), .allowed_ips = {P("10.8.0.6/32")}});
  AddDevicePeer({.public_key = K(6)});
  auto all = GetAllWgPeersLive();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (int n : {5, 6}) {
    auto one = GetWgPeerCacheManager().GetWgPeer(K(n).Base64());
    ASSERT_TRUE(one);
    const DevicePeer& got = all->at(K(n).Base64());
    EXPECT_EQ(got.public_key, one->public_key);
    EXPECT_EQ(got.allowed_ips, one->allowed_ips);
  }

  uint64_t count = WgPeerCacheInvalidations();
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(5).Base64(), {})));
  EXPECT_GT(WgPeerCacheInvalidations(), count);
  count = WgPeerCacheInvalidations();
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(models::Peer{.PublicKey = K(6).Base64()}, "192.0.2.1:51820")));
  EXPECT_GT(WgPeerCacheInvalidations(), count);
  count = WgPeerCacheInvalidations();
  dev_->SetGone(true);
  EXPECT_FALSE(Apply("pwg0", peerplan::WriteNetworks(K(6).Base64(), {P("10.8.0.7/32")})));
  EXPECT_GT(WgPeerCacheInvalidations(), count);
  EXPECT_FALSE(GetAllWgPeersLive());
  dev_->SetGone(false);
  count = WgPeerCacheInvalidations();
  SetControl(dev_);  // another device: what was read of the old one is void
  EXPECT_GT(WgPeerCacheInvalidations(), count);

  auto after = GetAllWgPeersLive();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->at(K(5).Base64()).allowed_ips.empty());
}

TEST_F(DeviceTest, CacheKeepsRemovedPeersAndOldContentsWhenDeviceFails) {
  Time hs = Time::FromUnix(1'800'000'000);
  AddDevicePeer({.public_key = K(7), .preshared_key = K(200), .last_handshake = hs,
                 .allowed_ips = {P("10.8.0.8/32")}});
  AddDevicePeer({.public_key = K(8)});
  EXPECT_EQ(GetWgPeersCache().size(), 2u);

  Device d = dev_->Snapshot();
  d.peers.erase(d.peers.begin());
  dev_->Set(d);
  ASSERT_TRUE(GetWgPeerCacheManager().Update());
  auto all = GetWgPeersCache();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(K(7).Base64()).last_handshake, hs);
  EXPECT_EQ(GetWgPeerLastHandshake(K(7).Base64()), hs);
  // The live read knows better.
  auto live = GetWgPeerCacheManager().GetWgPeer(K(7).Base64());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), "peer not found");

  dev_->SetGone(true);
  EXPECT_FALSE(GetWgPeerCacheManager().Update());
  EXPECT_EQ(GetWgPeersCache().size(), 2u);
  // While the device is down a failed read is not repeated on every call.
  InvalidateWgPeerCache();
  int reads = dev_->reads;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetWgPeerLastHandshake(K(7).Base64()), hs);
  EXPECT_EQ(dev_->reads, reads + 1);
  EXPECT_FALSE(GetWgPeerCacheManager().GetWgPeer(K(8).Base64()));

  // Copies that leave the daemon carry no preshared key.
  EXPECT_EQ(all.at(K(7).Base64()).preshared_key, K(200));
  auto redacted = WithoutSecrets(all);
  EXPECT_TRUE(redacted.at(K(7).Base64()).preshared_key.IsZero());
  EXPECT_EQ(redacted.at(K(7).Base64()).public_key, K(7));
  EXPECT_TRUE(WithoutSecrets(all.at(K(7).Base64())).preshared_key.IsZero());
}

TEST_F(DeviceTest, PeerReadsAndHandshakeAge) {
  Time now = Time::FromUnix(1'800'000'000);
  SetClock(std::make_shared<FakeClock>(now));
  AddDevicePeer({.public_key = K(10), .last_handshake = now.Add(-seconds(3725))});
  AddDevicePeer({.public_key = K(11)});
  AddDevicePeer({.public_key = K(12), .last_handshake = now.Add(-std::chrono::milliseconds(42'900))});

  EXPECT_EQ(LastHandshakeAge("pwg0", K(10).Base64()), "1h2m5s");
  EXPECT_EQ(LastHandshakeAge("pwg0", K(11).Base64()), "never");
  EXPECT_EQ(LastHandshakeAge("pwg0", K(12).Base64()), "42s");
  EXPECT_EQ(LastHandshakeAge("pwg0", K(13).Base64()), "not found");
  EXPECT_EQ(LastHandshakeAge("pwg0", "nope"), "err");
  EXPECT_EQ(LastHandshakeAge("pwg9", K(10).Base64()), "err");
  EXPECT_EQ(HandshakeAgeText(now.Add(-seconds(3600)), now), "1h0m0s");

  auto p = GetPeer("pwg0", K(10).Base64());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_key, K(10));
  EXPECT_EQ(GetPeer("pwg0", K(13).Base64()).error().text(), "peer not found");
  EXPECT_FALSE(GetPeer("pwg9", K(10).Base64()));

  auto w = GetWgPeer(*dev_, "pwg0", K(11));
  ASSERT_TRUE(w);
  EXPECT_EQ(GetWgPeer(*dev_, "pwg0", K(13)).error().text(), "peer not found");
  EXPECT_TRUE(GetWgPeer(*dev_, "pwg9", K(13)).error().text().starts_with("failed to get device configuration: "));
}

// --- full update against the in-memory device ---

models::Config MeshConfig(int peers, Time now) { return testing::MeshConfig(peers, now, 0x17); }

TEST_F(DeviceTest, FullUpdateWritesOnceThenNothing) {
  Time now = Now();
  models::Config cfg = MeshConfig(20, now);
  // Half the peers are known to be reachable.
  for (int i = 0; i < 20; i += 2) {
    states_->UpdatePeerState(fmt::format("node{}", i),
                                                  {.ConnectMethod = stores::ConnectionState::Direct});
  }
  ASSERT_TRUE(WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(dev_->writes, 1);
  Device d = dev_->Snapshot();
  EXPECT_EQ(d.private_key, K(999));
  EXPECT_EQ(d.peers.size(), 21u);
  EXPECT_EQ(Find(d, K(1))->allowed_ips.size(), 1u);  // node0 reachable
  EXPECT_TRUE(Find(d, K(2))->allowed_ips.empty());   // node1 relayed
  EXPECT_EQ(Find(d, K(2))->persistent_keepalive, seconds(0));

  ClearLog();
  ASSERT_TRUE(WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(dev_->writes, 1);
  EXPECT_TRUE(Logged("WGConfigUpdate: device already matches config"));

  // One changed key: the old peer goes and the new one comes, one write.
  (*cfg.Wireguard.Peers)[5].PublicKey = K(500).Base64();
  ASSERT_TRUE(WGConfigUpdate(cfg, *states_));
  EXPECT_EQ(dev_->writes, 2);
  d = dev_->Snapshot();
  EXPECT_EQ(Find(d, K(6)), nullptr);
  EXPECT_NE(Find(d, K(500)), nullptr);

  // Per-peer writes see the full update's result at once.
  ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(2).Base64(), {})));
  EXPECT_EQ(dev_->writes, 2);
}

// The snapshot form skips the plan while nothing changed, and plans again
// when a handshake's age crosses one of the rules' limits, though the
// device's records are the same: the clock is one of the plan's inputs.
TEST_F(DeviceTest, QuietFullUpdatePlansAgainWhenAHandshakeAges) {
  auto clock = std::make_shared<FakeClock>(Now());
  SetClock(clock);
  auto snapshot = std::make_shared<const models::Config>(MeshConfig(4, Now()));
  DeviceWriteMemo memo;
  auto skipped = [&memo, start = uint64_t{0}]() mutable {
    const uint64_t now = memo.Skipped();
    const uint64_t n = now - start;
    start = now;
    return n;
  };
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(dev_->writes, 1);
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));  // planned once more after the write
  EXPECT_EQ(skipped(), 0u);
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 1u);
  EXPECT_EQ(dev_->writes, 1);
  EXPECT_TRUE(Find(dev_->Snapshot(), K(1))->allowed_ips.empty());  // node0: no state, relayed

  // A handshake: node0 is direct, one write.
  dev_->SetHandshake(K(1), Now());
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 0u);
  EXPECT_EQ(dev_->writes, 2);
  EXPECT_EQ(Find(dev_->Snapshot(), K(1))->allowed_ips.size(), 1u);
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 1u);

  // 100 s on: the endpoint rule reads the handshake otherwise, so the plan
  // is made again; it finds nothing to write.
  clock->Advance(seconds(100));
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 0u);
  EXPECT_EQ(dev_->writes, 2);
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 1u);

  // 200 s on: the handshake no longer makes node0 direct, it is relayed again.
  clock->Advance(seconds(100));
  ASSERT_TRUE(WGConfigUpdate(snapshot, *states_, {}, memo));
  EXPECT_EQ(skipped(), 0u);
  EXPECT_EQ(dev_->writes, 3);
  EXPECT_TRUE(Find(dev_->Snapshot(), K(1))->allowed_ips.empty());
}

TEST_F(DeviceTest, FullUpdateFailuresWriteNothing) {
  models::Config cfg = MeshConfig(3, Now());
  cfg.Wireguard.PrivateKey = "broken";
  auto st = WGConfigUpdate(cfg, *states_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("error parsing private key"));
  EXPECT_EQ(dev_->writes, 0);

  dev_->SetGone(true);
  st = WGConfigUpdate(MeshConfig(3, Now()), *states_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no such device");
  EXPECT_EQ(dev_->writes, 0);
}

TEST_F(DeviceTest, ListenPort) {
  Device d = dev_->Snapshot();
  d.listen_port = 40000;
  dev_->Set(d);
  for (const char* text : {"70000", "x", "0", ""}) {
    models::Config cfg;
    cfg.Wireguard.ListenPort = text;
    ASSERT_TRUE(WGCheckPort(cfg)) << text;
    EXPECT_EQ(GetListenPort("pwg0"), 40000) << text;
  }
  EXPECT_TRUE(Logged("Invalid listen port 'x', using auto-assignment"));
  EXPECT_TRUE(Logged("Port 70000 out of valid range, using auto-assignment"));
  models::Config cfg;
  cfg.Wireguard.ListenPort = "51820";
  ASSERT_TRUE(WGCheckPort(cfg));
  EXPECT_EQ(GetListenPort("pwg0"), 51820);

  auto port = SetListenPort("pwg0", 41000);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 41000);
  EXPECT_FALSE(SetListenPort("pwg9", 41000));
  EXPECT_EQ(GetListenPort("pwg9"), 0);
  EXPECT_FALSE(GetLocalEndpoint("pwg9"));
  if (auto ep = GetLocalEndpoint("pwg0")) {
    EXPECT_TRUE(ep->ends_with(":41000")) << *ep;
  }

  dev_->SetGone(true);
  EXPECT_FALSE(WGCheckPort(cfg));
}

}  // namespace
}  // namespace palvenor::wireguard
