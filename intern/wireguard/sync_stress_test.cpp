// Full updates, per-peer writes and state reads in parallel on the
// in-memory device. Meant for the ThreadSanitizer build (-DPALVENOR_TSAN=ON),
// where it checks for races; every build checks that nothing deadlocks and
// that the device ends consistent.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/peer_write.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/memory_device.h"
#include "intern/wireguard/testing/mesh.h"

namespace palvenor::wireguard {
namespace {

// Every thread derives its keys here, so a number alone names a peer: peer i normally holds K(i +
// 1).
Key K(int n) { return testing::TestKey(n, 0x55); }

// The variant picks one of two private keys and the one peer whose key is swapped, so consecutive
// variants always differ. With 24 peers, variant 25 gives private key K(901), and peer 1 gets
// K(701) instead of K(2).
models::Config Mesh(int peers, int variant) {
  // A fresh contact time keeps peers from being left out as quiet, which the final peer count
  // relies on.
  Time now = Now();
  models::Config c;
  c.Wireguard.PrivateKey = K(900 + variant % 2).Base64();
  c.Wireguard.Network = "10.8.0.0/18";
  c.Wireguard.Servers = std::vector<models::Peer>{
      {.Name = "hub", .PublicKey = K(1000).Base64(), .SecureIP = "10.8.0.1", .Endpoint = "198.51.100.1:51820"}};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  for (int i = 0; i < peers; ++i) {
    c.Wireguard.Peers->push_back(models::Peer{
        .NodeID = fmt::format("node{}", i), .Name = fmt::format("peer{}", i),
        // Every other variant swaps one peer's key.
        .PublicKey = K(i == variant % peers ? 700 + i : i + 1).Base64(),
        .SecureIP = fmt::format("10.8.1.{}", 1 + i), .Endpoint = fmt::format("198.51.100.{}:51820", 10 + i),
        .RelayHost = i == 1, .PersistentKeepalive = "25", .ConnectedHub = now});
  }
  return c;
}

// Aborts the process when the stress does not finish: a deadlock would
// otherwise hang the test run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          // The predicate covers spurious wakeups and a done_ set before the wait began; false
          // means the limit passed with done_ still unset.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "stress test did not finish within %llds: deadlock\n",
                         static_cast<long long>(limit.count()));
            // A test failure would not be enough here, since joining the stuck threads would block
            // forever.
            std::abort();
          }
        }) {}
  // Setting done_ under the mutex keeps the wakeup from falling between the predicate check and
  // the sleep. The join must finish before the members the thread uses are destroyed.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialized in order: the mutex, condition variable and flag
  // must exist before the thread starts.
  std::thread thread_;
};

TEST(SyncStressTest, ParallelSyncsWritesAndReadsFinishClean) {
  testutil::TempDir dir;
  paths::SetPathsRoot(dir.path());
  stores::PeerStateManager states(dir.path() + "/peer-state.json");
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
  logging::UpdateSettings("error", {});
  auto dev = std::make_shared<testing::MemoryDevice>("pwg0");
  // The test keeps its own pointer to the device to set handshakes and to read the write count
  // later.
  SetControl(dev);
  constexpr int kPeers = 24;
  constexpr int kRounds = 60;

  {
    // Declared before the threads so that it is destroyed after they are joined; its limit covers
    // the parallel phase only.
    Watchdog watchdog(std::chrono::seconds(120));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Full updates.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // At the same round the two updaters are one variant apart, so they push different
          // private keys and swapped peers at each other.
          if (!WGConfigUpdate(Mesh(kPeers, t + r), states)) ++failures;
        }
      });
    }
    // Per-peer allowed-IP writes.
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int r = 0; r < kRounds * 3; ++r) {
          int i = static_cast<int>(rng() % kPeers);
          std::vector<IPPrefix> nets;
          if (rng() % 2) nets.push_back(*IPPrefix::Parse(fmt::format("10.8.1.{}/32", 1 + i)));
          // An update may have swapped K(i + 1) out at this moment. The write is update-only, so a
          // missing peer is not a failure and is not created.
          Status st = rng() % 3 == 0 ? Apply("pwg0", peerplan::WriteNetworksSilent(K(i + 1).Base64(), nets))
                                     : Apply("pwg0", peerplan::WriteNetworks(K(i + 1).Base64(), nets));
          if (!st) ++failures;
        }
      });
    }
    // Endpoint moves.
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds * 2; ++r) {
        models::Peer p{.PublicKey = K(1 + r % kPeers).Base64(),
                       .Endpoint = fmt::format("127.0.0.128:{}", 40000 + r), .PersistentKeepalive = "25"};
        // Unlike the allowed-IP writes, this can create a peer, so a key that was swapped out may
        // come back until a later full update removes it.
        if (!Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint))) ++failures;
      }
    });
    // State reads, as the RPC methods and the connection code make them.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds * 4; ++r) {
          std::string key = K(1 + (r + t) % kPeers).Base64();
          (void)GetWgPeersCache();
          (void)GetWgPeerLastHandshake(key);
          (void)GetWgPeerCacheManager().GetWgPeerCached(key);
          (void)GetWgPeerCacheManager().GetWgPeer(key);
          (void)GetPeer("pwg0", key);
          (void)LastHandshakeAge("pwg0", key);
          (void)GetListenPort("pwg0");
          if (r % 10 == 0) (void)GetWgPeerCacheManager().Update();
        }
      });
    }
    // The connection code changing peer states, and handshakes happening.
    threads.emplace_back([&] {
      auto& store = states;
      for (int r = 0; r < kRounds * 4; ++r) {
        auto method = static_cast<stores::ConnectionState>(r % 6);
        store.UpdatePeerState(fmt::format("node{}", r % kPeers), {.ConnectMethod = method});
        (void)store.GetPeersStateMap();
        dev->SetHandshake(K(1 + r % kPeers), r % 2 ? Now() : Time());
      }
    });
    // The threads hold references to locals of this block, so all must end before it closes and
    // before failures is judged.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
  }

  // Afterwards the device settles: one last update, then nothing to write.
  ASSERT_TRUE(WGConfigUpdate(Mesh(kPeers, 0), states));
  int writes = dev->writes;
  ASSERT_TRUE(WGConfigUpdate(Mesh(kPeers, 0), states));
  EXPECT_EQ(dev->writes, writes);
  // 24 mesh peers plus the hub make 25; a leftover swapped key or a peer re-added by an endpoint
  // move would raise the count.
  EXPECT_EQ(dev->Snapshot().peers.size(), static_cast<size_t>(kPeers + 1));
  states.Flush();
  SetControl(nullptr);
}

}  // namespace
}  // namespace palvenor::wireguard
