// The probe dispatcher with a real result queue and waiter table, and the
// inbound-probe handling with the fixture's recorded WireGuard writes and
// virtual clock.
#include "intern/connectivity/probe_dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/stores/peer_state.h"
#include "intern/testutil/testutil.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Fills the whole nonce with one byte, so a small number can stand for a nonce in these tests: the
// same number gives an equal nonce, and a different one gives a nonce that matches no other
// waiter.
connproxy::ProbeNonce Nonce(uint8_t b) {
  connproxy::ProbeNonce n{};
  n.fill(b);
  return n;
}

// The initiator flag decides what a result means to the dispatcher: true is the answer to a probe
// this node sent, false is an exchange the peer began. The endpoint is fixed, and a test that
// needs to tell two results apart by it overwrites it.
connproxy::ProbeResult Result(uint8_t nonce, std::string guid, bool initiator, bool success = true) {
  connproxy::ProbeResult r;
  r.endpoint = "198.51.100.7:51000";
  r.nonce = Nonce(nonce);
  r.guid = std::move(guid);
  r.success = success;
  r.initiator = initiator;
  return r;
}

// Joins a dispatcher to the fixture's fake operations. The counter-probe callback runs on the
// dispatcher's own threads, so the record it fills is guarded by mu_, and tests call WaitIdle
// before they compare results.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    d_ = std::make_unique<ProbeDispatcher>(ProbeDispatcherOptions{
        .ops = &f_.ops, .counter_probe = [this](const models::Peer& p) {
          std::lock_guard lk(mu_);
          // Records the virtual time at which the callback ran, not when the inbound probe came
          // in. A probe handled at the start is listed as "alpha@3s", because the dispatcher
          // sleeps 3 s on the virtual clock first.
          counter_probes_.push_back(p.Name + "@" + FormatDuration(f_.Elapsed()));
        }});
  }
  std::vector<std::string> CounterProbes() {
    std::lock_guard lk(mu_);
    return counter_probes_;
  }
  // An inbound probe from the peer with kPeerGUID at start + at.
  void InboundAt(Duration at) {
    // The time is set relative to the fixture's start, not added to the last one, so the 3 s that
    // an earlier counter-probe slept does not shift later arrivals.
    f_.clock().Set(f_.start().Add(at));
    d_->handleInboundProbe(Result(1, kPeerGUID, false));
    // The action must end before the next call moves the clock, or its recorded time would depend
    // on thread timing.
    d_->WaitIdle();
  }

  ConnFixture f_;
  std::unique_ptr<ProbeDispatcher> d_;
  std::mutex mu_;
  std::vector<std::string> counter_probes_;
};

TEST_F(Dispatcher, DeliversResultsByNonce) {
  auto queue = std::make_shared<connproxy::ProbeResultQueue>(16);
  EXPECT_EQ(d_->Waiters(), nullptr);
  d_->Start(nullptr);  // no proxy yet: not started
  EXPECT_EQ(d_->Waiters(), nullptr);
  d_->Start(queue);
  auto table = d_->Waiters();
  ASSERT_NE(table, nullptr);
  d_->Start(std::make_shared<connproxy::ProbeResultQueue>(16));  // started once only
  EXPECT_EQ(d_->Waiters(), table);

  auto w1 = table->Register(Nonce(1));
  auto w2 = table->Register(Nonce(2));
  // The result for nonce 2 is pushed first and has its own GUID and endpoint. Delivery in order of
  // registration would give it to w1, so the checks below pass only when results are matched by
  // nonce.
  auto r2 = Result(2, kOtherGUID, true);
  r2.endpoint = "198.51.100.9:1";
  ASSERT_TRUE(queue->TryPush(r2));
  ASSERT_TRUE(queue->TryPush(Result(1, kPeerGUID, true)));
  // The 5 s is an upper bound for the delivery thread, not a delay: Wait returns as soon as the
  // result is handed over.
  auto [got1, ok1] = w1.Wait(5s);
  auto [got2, ok2] = w2.Wait(5s);
  ASSERT_TRUE(ok1 && ok2);
  EXPECT_EQ(got1.guid, kPeerGUID);
  EXPECT_EQ(got2.guid, kOtherGUID);
  EXPECT_EQ(got2.endpoint, "198.51.100.9:1");
  // A delivered waiter must leave no entry behind in the table.
  EXPECT_EQ(table->Pending(), 0u);
}

TEST_F(Dispatcher, LateOwnPongsAndFailuresAreIgnored) {
  // The peer is known here, so the missing writes at the end come from the results themselves and
  // not from a failed peer lookup.
  f_.AddPeer(ConnFixture::Peer());
  auto queue = std::make_shared<connproxy::ProbeResultQueue>(16);
  d_->Start(queue);
  auto table = d_->Waiters();
  auto late = table->Register(Nonce(1));
  // A wait of zero gives up at once, which leaves nonce 1 without a waiter. The pong pushed next
  // therefore takes the unmatched path, where its initiator flag must stop it.
  EXPECT_FALSE(late.Wait(0ms).second);  // its wait is over
  ASSERT_TRUE(queue->TryPush(Result(1, kPeerGUID, true)));           // the late pong
  ASSERT_TRUE(queue->TryPush(Result(3, kPeerGUID, false, false)));   // a failed exchange
  ASSERT_TRUE(queue->TryPush(Result(4, "", false)));                 // no identity
  // The loop hands results on in order: once this one arrives, the ones
  // before it went through the unmatched handler.
  auto marker = table->Register(Nonce(9));
  ASSERT_TRUE(queue->TryPush(Result(9, kPeerGUID, true)));
  ASSERT_TRUE(marker.Wait(5s).second);
  // The marker shows that the delivery loop has passed the earlier results, but an action they
  // started could still be running on a worker. Both waits are needed before the absence of writes
  // means something.
  d_->WaitIdle();
  EXPECT_TRUE(f_.writes.empty());
  EXPECT_TRUE(CounterProbes().empty());
}

// The counterpart of the ignored results above: a successful result that this node did not
// initiate and for which no waiter exists leads to one write and one counter-probe. Nonce 9 is
// again the marker that shows the loop got past it.
TEST_F(Dispatcher, UnmatchedInboundProbeFromTheQueueIsHandled) {
  f_.AddPeer(ConnFixture::Peer());
  auto queue = std::make_shared<connproxy::ProbeResultQueue>(16);
  d_->Start(queue);
  auto marker = d_->Waiters()->Register(Nonce(9));
  ASSERT_TRUE(queue->TryPush(Result(1, kPeerGUID, false)));
  ASSERT_TRUE(queue->TryPush(Result(9, kPeerGUID, true)));
  ASSERT_TRUE(marker.Wait(5s).second);
  d_->WaitIdle();
  EXPECT_EQ(f_.writes, (std::vector<Write>{{kPeerKey, {"100.64.0.2/32"}, true}}));
  EXPECT_EQ(CounterProbes(), std::vector<std::string>{"alpha@3s"});
}

// Counts the threads of this process through Linux's /proc, which has one directory entry per
// thread. It is a snapshot, so callers compare it with upper bounds.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A flood of results (a peer's GUID, or GUIDs of nobody) makes at most the
// pools' threads and one action per peer at a time.
TEST_F(Dispatcher, BurstOfInboundResultsIsBoundedAndOnePerPeer) {
  f_.AddPeer(ConnFixture::Peer());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  // The original function is copied before it is replaced. The new one calls this copy, since a
  // call through f_.ops.config would enter itself again.
  auto config = f_.ops.config;
  f_.ops.config = [&] {
    std::unique_lock lk(mu);
    ++calls;
    // Holds the workers inside the config lookup while the flood arrives, so that the pool and its
    // queue fill up. The predicate lets calls that come after the release pass straight through
    // and guards against spurious wakeups.
    cv.wait(lk, [&] { return released; });
    return config();
  };
  const size_t threads_before = ThreadCount();
  // Makes 2000 calls: half repeat the known peer, and half carry a new GUID such as one ending in
  // 000000000007 for i = 7. The nonce wraps after 255, which does no harm because HandleUnmatched
  // is called directly, past the waiter table.
  for (int i = 0; i < 1000; ++i) {
    d_->HandleUnmatched(Result(static_cast<uint8_t>(i), kPeerGUID, false));
    d_->HandleUnmatched(Result(static_cast<uint8_t>(i), fmt::format("00000000-0000-4000-8000-{:012}", i), false));
  }
  EXPECT_LE(ThreadCount(), threads_before + kInboundWorkers);
  {
    // Changing the flag under the mutex keeps a worker from missing the wakeup between its
    // predicate check and its wait.
    std::lock_guard lk(mu);
    EXPECT_LE(calls, static_cast<int>(kInboundWorkers));
    released = true;
  }
  // Several workers can be blocked on the same condition. Waking just one could leave the others
  // waiting, and WaitIdle would then not return.
  cv.notify_all();
  d_->WaitIdle();
  EXPECT_EQ(f_.writes, (std::vector<Write>{{kPeerKey, {"100.64.0.2/32"}, true}}));
  EXPECT_EQ(CounterProbes(), std::vector<std::string>{"alpha@3s"});
  // The lookups are bounded by the pool and queue sizes, far below the 2000 results, so the
  // surplus was dropped and not stored for later.
  EXPECT_LE(calls, static_cast<int>(1 + kInboundWorkers + kInboundQueue));
  EXPECT_LE(ThreadCount(), threads_before + kInboundWorkers + kCounterProbeWorkers);
  // Once that action is done the peer is heard again.
  f_.clock().Set(f_.start().Add(std::chrono::seconds(40)));
  // At 40 s the peer's 30 s counter-probe window has passed too, but the check below looks at the
  // writes: a second one shows that the peer is no longer marked as busy.
  d_->HandleUnmatched(Result(1, kPeerGUID, false));
  d_->WaitIdle();
  EXPECT_EQ(f_.writes.size(), 2u);
}

// Each case changes a standard peer and lists the exact write expected when an inbound probe with
// kPeerGUID arrives. An empty list means that the device must not be touched.
TEST_F(Dispatcher, InboundWritesPerPeerKind) {
  struct Case {
    const char* what;
    std::function<void(models::Peer&)> setup;
    bool in_servers;
    std::vector<Write> writes;
  } cases[] = {
      // Keepalive on, as the full sync sets it for a peer with addresses.
      {"plain peer with devices keeps keepalive",
       [](models::Peer& p) {
         p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "100.64.1.5"}, {.SecureIP = ""}};
       },
       false, {{kPeerKey, {"100.64.0.2/32", "100.64.1.5/32"}, true}}},
      {"network gateway gets its route addresses", [](models::Peer& p) { p.NetworkGateway = true; }, false,
       {{kPeerKey, {"100.64.0.2/32", "203.0.113.0/24"}, true}}},
      {"relay host gets the network with keepalive", [](models::Peer& p) { p.RelayHost = true; }, false,
       {{kPeerKey, {"100.64.0.2/32", "100.64.0.0/10"}, true}}},
      {"server-type peer keeps keepalive", [](models::Peer& p) { p.NodeType = "Server"; }, false,
       {{kPeerKey, {"100.64.0.2/32"}, true}}},
      {"hub server listed only among the hubs", [](models::Peer& p) { p.NodeType = "Server"; }, true, {}},
      {"peer without tunnel address", [](models::Peer& p) { p.SecureIP = ""; }, false, {}},
      {"another node's GUID", [](models::Peer& p) { p.GUID = kOtherGUID; }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnFixture f;
    // The route is set for every case, so its absence from the other expected lists shows that
    // only the network gateway receives it.
    f.gateway_route_ips = "203.0.113.0/24";
    auto p = ConnFixture::Peer();
    c.setup(p);
    (c.in_servers ? *f.cfg.Wireguard.Servers : *f.cfg.Wireguard.Peers).push_back(p);
    ProbeDispatcher d({.ops = &f.ops});
    d.handleInboundProbe(Result(1, kPeerGUID, false));
    d.WaitIdle();
    EXPECT_EQ(f.writes, c.writes);
  }
}

// Checks which stored connection states suppress the counter-probe. The loop picks out cases by
// their position in the table, so adding or moving a row means adjusting the index checks as well.
TEST_F(Dispatcher, CounterProbeByStoredState) {
  using stores::ConnectionState;
  struct Case {
    const char* what;
    std::optional<stores::PeerState> state;
    bool counter;
  } cases[] = {
      {"no stored state", std::nullopt, true},
      {"already direct", stores::PeerState{.ConnectMethod = ConnectionState::Direct}, false},
      {"already local", stores::PeerState{.ConnectMethod = ConnectionState::Local}, false},
      {"relayed in back-off", stores::PeerState{.ConnectMethod = ConnectionState::Relayed}, false},
      {"relayed, back-off over", stores::PeerState{.ConnectMethod = ConnectionState::Relayed}, true},
      {"dead", stores::PeerState{.ConnectMethod = ConnectionState::Dead}, true},
  };
  int i = 0;
  // Taken by value because the back-off time is filled in below. It depends on the start time of
  // the case's own fixture and so cannot stand in the table.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ConnFixture f;
    auto p = ConnFixture::Peer();
    f.AddPeer(p);
    if (c.state) {
      // Here i still counts from zero: 3 is the relayed peer whose next direct check is 60 s
      // ahead, and 4 is the one whose check fell due a second ago.
      if (i == 3) c.state->DirectCheckNext = f.start().Add(60s);
      if (i == 4) c.state->DirectCheckNext = f.start().Add(-1s);
      f.states[p.NodeID] = *c.state;
    }
    // From here on i counts from one. The log checks below therefore mean the rows before: 2 is
    // "already direct" and 4 is "relayed in back-off".
    ++i;
    std::vector<std::string> probed;
    std::mutex mu;
    // Declared after the list and mutex its callback refers to, so it is destroyed before them.
    ProbeDispatcher d({.ops = &f.ops, .counter_probe = [&](const models::Peer& peer) {
                         std::lock_guard lk(mu);
                         probed.push_back(peer.NodeID);
                       }});
    d.handleInboundProbe(Result(1, kPeerGUID, false));
    d.WaitIdle();
    // The allowed IPs are written before any decision.
    EXPECT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(probed.size(), c.counter ? 1u : 0u);
    if (c.counter) {
      EXPECT_EQ(f.sleeps, std::vector<Duration>{3s});  // the counter-probe waits 3 s first
    }
    if (i == 2) {
      EXPECT_TRUE(log.Has("alpha - inbound probe: already Direct, skipping counter-probe"));
    }
    if (i == 4) {
      EXPECT_TRUE(log.Has("alpha - inbound probe: relayed with backoff, skipping counter-probe"));
    }
  }
}

// Arrivals at 0 s, 10 s and 31 s: the first is answered at 3 s, the second falls within the window
// and would have shown up as "alpha@13s", and the third is 31 s after the first and is answered at
// 34 s.
TEST_F(Dispatcher, AtMostOneCounterProbePerPeerIn30Seconds) {
  f_.AddPeer(ConnFixture::Peer());
  InboundAt(0s);
  InboundAt(10s);
  EXPECT_EQ(CounterProbes(), std::vector<std::string>{"alpha@3s"});
  InboundAt(31s);
  EXPECT_EQ(CounterProbes(), (std::vector<std::string>{"alpha@3s", "alpha@34s"}));
  // Every inbound probe still wrote the allowed IPs.
  EXPECT_EQ(f_.writes.size(), 3u);
}

// Two peers probing at the same moment must both be answered. The second needs its own GUID and
// key, or both results would lead to the same peer.
TEST_F(Dispatcher, CounterProbeWindowIsPerPeer) {
  auto a = ConnFixture::Peer("alpha");
  auto b = ConnFixture::Peer("beta");
  b.GUID = kOtherGUID;
  b.PublicKey = "YmV0YWJldGFiZXRhYmV0YWJldGFiZXRhYmV0YWJldGE=";
  f_.AddPeer(a);
  f_.AddPeer(b);
  d_->handleInboundProbe(Result(1, kPeerGUID, false));
  d_->handleInboundProbe(Result(2, kOtherGUID, false));
  d_->WaitIdle();
  auto got = CounterProbes();
  // Only the number is checked. The two actions are not waited for one by one and share a virtual
  // clock, so their order and times are not fixed.
  ASSERT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace palvenor::connectivity

namespace palvenor::connectivity {
namespace {

// Before the first proxy there is no result queue: the process's dispatcher
// stays unstarted (a later call tries again) and the tests find no proxy.
// Without a proxy owner nothing starts either.
TEST(ProcessDispatcher, WaitsForTheFirstProxy) {
  testutil::TempDir dir;
  // The root is moved before the config manager is created, so that paths it resolves from then on
  // lie in the temporary directory.
  paths::SetPathsRoot(dir.path());
  auto config = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
  stores::PeerStateManager states("");
  proxyowner::ProxyOwner owner({.config = *config, .peer_states = states});
  startProbeDispatcher({.config = config.get(), .peer_states = &states, .proxy_owner = &owner}, nullptr);
  // The dispatcher is state of the whole process, so these checks hold only while no other test in
  // the same process has started it with a proxy.
  EXPECT_EQ(GlobalProbeWaiters(), nullptr);
  startProbeDispatcher({}, nullptr);
  EXPECT_EQ(GlobalProbeWaiters(), nullptr);
  // The default operations must report the same absence: a null waiter table, which makes an
  // exchange end with a send error, and no proxy, which makes the probe tests return false.
  EXPECT_EQ(DefaultConnOps().probe_waiters(), nullptr);
  EXPECT_FALSE(DefaultConnOps().proxy().has_value());
}

}  // namespace
}  // namespace palvenor::connectivity
