// The connection run over its worker pool, the connection check with its
// first-sync reset, and the retest, on a FakeClock with recording fakes.
#include "intern/connectivity/connection_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "intern/common/random.h"
#include "intern/connectivity/orchestrator_test_support.h"
#include "intern/connectivity/relay_allowed_ips.h"

namespace palvenor::connectivity {
namespace {

using CS = stores::ConnectionState;
using testing::kT0;

TEST(WorkerTableTest, Sizes) {
  const std::pair<int, int> table[] = {{0, 16},   {1, 4},    {3, 4},    {4, 4},    {5, 5},    {15, 15},
                                       {16, 16},  {67, 16},  {68, 32},  {131, 32}, {132, 64}, {259, 64},
                                       {260, 128}, {1000, 128}};
  for (auto [n, want] : table) EXPECT_EQ(calculateConcurrentTests(n, false, 4), want) << n;
  for (int n : {0, 3, 1000}) {
    EXPECT_EQ(calculateConcurrentTests(n, true, 4), 8) << n;
    EXPECT_EQ(calculateConcurrentTests(n, true, 12), 16) << n;
    EXPECT_EQ(calculateConcurrentTests(n, true, 1), 2) << n;
  }
}

models::Peer Regular(int i) {
  return {.NodeID = fmt::format("acme.p{}", i), .Name = fmt::format("p{}", i), .GUID = fmt::format("guid-p{}", i),
          .PublicKey = fmt::format("key-p{}", i), .SecureIP = fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250)};
}

class RunTest : public testing::OrchestratorFixture {};

TEST_F(RunTest, ThousandPeersRunInWavesOfThePoolSize) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 1000; ++i) peers.push_back(Regular(i));
  const int pool = calculateConcurrentTests(1000, false, 4);
  ASSERT_EQ(pool, 128);

  // Each test takes one virtual second. The fake makes the tests of a wave
  // wait for each other at their start (a barrier of the pool's size, or of
  // what is left for the last wave); the clock moves one second per wave.
  // A pool that ran fewer tests at once would never fill a wave (the wait
  // times out and the counts below fail); one that ran more would show in
  // the peak.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, peak = 0, started = 0, wave = 0, arrived = 0;
  bool stuck = false;
  std::map<std::thread::id, int> per_thread;
  auto deps = Deps();
  deps.workers = [](int n) { return calculateConcurrentTests(n, false, 4); };
  deps.run_tests = [&](const models::Peer&) {
    std::unique_lock lock(mu);
    ++active;
    ++started;
    peak = std::max(peak, active);
    ++per_thread[std::this_thread::get_id()];
    const int my_wave = wave;
    const int expected = std::min(pool, 1000 - my_wave * pool);
    if (++arrived == expected) {
      arrived = 0;
      ++wave;
      clock_->Advance(std::chrono::seconds(1));
      cv.notify_all();
    } else if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return wave != my_wave; })) {
      stuck = true;
    }
    --active;
    return TestResult{.relay = true};
  };
  const Time start = Now();
  ConnectionOrchestrator(deps).TestAllPeers(peers);

  EXPECT_FALSE(stuck) << "a wave never filled";
  EXPECT_EQ(started, 1000);
  EXPECT_EQ(peak, pool) << "never more than the pool, and the whole pool at once";
  EXPECT_EQ(per_thread.size(), static_cast<size_t>(pool)) << "a fixed set of threads";
  EXPECT_EQ(wave, 8);
  EXPECT_EQ(Now().Sub(start), std::chrono::seconds(8));
  for (auto& [id, n] : per_thread) EXPECT_LE(n, 8);
  EXPECT_EQ(State("acme.p999").ConnectMethod, CS::Relayed);
  EXPECT_TRUE(Logged("testing 1000 regular peers with 128 workers"));
  EXPECT_TRUE(Logged("Connection tests complete"));
}

TEST_F(RunTest, ARunReadsTheConfigurationOnceForAllItsPeers) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 50; ++i) peers.push_back(Regular(i));
  // A relay host judges its peers by their handshakes (none here: Dead);
  // another node by its tests (relay).
  for (const auto& [relay_host, want] : {std::pair{false, CS::Relayed}, std::pair{true, CS::Dead}}) {
    SetUp();
    cfg_.Wireguard.Self->RelayHost = relay_host;
    auto deps = Deps();
    std::atomic<int> reads{0};
    deps.config = [&reads, read = deps.config] {
      ++reads;
      return read();
    };
    deps.run_tests = [](const models::Peer&) { return TestResult{.relay = true}; };
    ConnectionOrchestrator orchestrator(deps);
    orchestrator.TestAllPeers(peers);
    EXPECT_EQ(reads.load(), 1) << relay_host;
    for (const auto& p : peers) EXPECT_EQ(State(p.NodeID).ConnectMethod, want) << relay_host << " " << p.Name;

    // Outside a run the configuration is read when asked, not kept.
    cfg_.Wireguard.Self->RelayHost = !relay_host;
    EXPECT_EQ(orchestrator.isSelfRelayHost(), !relay_host);
  }
}

TEST_F(RunTest, StopsStartingTestsAfter600Seconds) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 10; ++i) peers.push_back(Regular(i));
  auto deps = Deps();
  deps.workers = [](int) { return 1; };
  deps.run_tests = [this](const models::Peer& p) {
    Event("test " + p.Name);
    clock_->Advance(std::chrono::seconds(100));
    return TestResult{.direct = true};
  };
  ConnectionOrchestrator(deps).TestAllPeers(peers);
  // Tests start at 0, 100, ... 500 s; at 600 s the limit has passed.
  EXPECT_EQ(EventsStarting("test").size(), 6u);
  EXPECT_TRUE(Logged("Timeout reached, skipping remaining peers"));
  EXPECT_TRUE(Logged("Connection tests completed with timeout"));
  EXPECT_FALSE(store_->GetPeerState("acme.p6").second) << "the rest keep their stored states";
}

TEST_F(RunTest, AStoppingAgentStartsNoFurtherTest) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 10; ++i) peers.push_back(Regular(i));
  auto deps = Deps();
  deps.workers = [](int) { return 2; };
  std::atomic<bool> stop_sent{false};
  deps.run_tests = [this, &stop_sent](const models::Peer& p) {
    Event("test " + p.Name);
    // The daemon begins to stop while the third test runs (once). Two
    // workers may both record a test before either counts, so the count is
    // at least 3 when the stop is sent.
    if (EventsStarting("test").size() >= 3 && !stop_sent.exchange(true)) SetConnectionTestsStopping(true);
    return TestResult{.direct = true};
  };
  ConnectionOrchestrator(deps).TestAllPeers(peers);
  SetConnectionTestsStopping(false);
  // Tests already started run to their end; no new one starts.
  EXPECT_LE(EventsStarting("test").size(), 4u);
  EXPECT_GE(EventsStarting("test").size(), 3u);
  EXPECT_TRUE(Logged("connection tests stopped: the agent is shutting down"));
  EXPECT_FALSE(Logged("Timeout reached"));

  // Started again, the next run tests everyone.
  ConnectionOrchestrator(deps).TestAllPeers(peers);
  EXPECT_GE(EventsStarting("test").size(), 13u);
}

TEST_F(RunTest, StagesRelayHostsThenHubsThenPool) {
  cfg_.Wireguard.Self->GUID = "guid-me";
  models::Peer me{.NodeID = "acme.me", .Name = "me", .GUID = "guid-me", .SecureIP = "10.77.0.2"};
  models::Peer hub{.NodeID = "acme.hub", .Name = "hub", .SecureIP = "10.77.0.1", .NodeType = "Server"};
  models::Peer relay_server{.NodeID = "acme.rs", .Name = "rs", .SecureIP = "10.77.0.8", .NodeType = "Server",
                            .RelayHost = true};
  models::Peer relay{.NodeID = "acme.relay", .Name = "relay", .SecureIP = "10.77.0.9", .RelayHost = true};
  auto a = Regular(1);
  ConnectionOrchestrator(Deps()).TestAllPeers({a, hub, me, relay_server, relay});
  EXPECT_EQ(Events(), (std::vector<std::string>{"config rs 10.77.0.8/32,10.77.0.0/24",
                                                "config relay 10.77.0.9/32,10.77.0.0/24",
                                                "config hub 10.77.0.1/32", "test p1", "apply p1 Dead",
                                                "roll-disarm guid-p1"}));
  EXPECT_EQ(State("acme.rs").ConnectMethod, CS::RHost);
  EXPECT_FALSE(store_->GetPeerState("acme.me").second) << "this node is never tested";

  // The limit is looked at between the stages' entries too.
  SetUp();
  auto deps = Deps();
  deps.apply_configuration = [this](const models::Peer& p, const std::vector<IPNet>&) {
    Event("config " + p.Name);
    clock_->Advance(std::chrono::seconds(600));
    return Status{};
  };
  ConnectionOrchestrator(deps).TestAllPeers({a, hub, relay});
  EXPECT_EQ(Events(), std::vector<std::string>{"config relay"});
  EXPECT_TRUE(Logged("Timeout reached during server testing, aborting"));
}

// ---- the connection check ----

class CheckTest : public testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    tunnelJustStarted = false;
  }
  void TearDown() override {
    tunnelJustStarted = false;
    OrchestratorFixture::TearDown();
  }
  ConnectionCheckDeps CheckDeps() {
    ConnectionCheckDeps d;
    d.orchestrator = Deps();
    d.clear_allowed_ips = [this](const std::vector<const models::Peer*>& peers) {
      for (const models::Peer* p : peers) Event("clear " + p->Name);
      return Status{};
    };
    d.clear_port_roll_state = [this] { Event("roll-clear"); };
    d.relay_step = [this](const models::Config&, stores::PeerStateManager* s) {
      Event(s == store_.get() ? "relay-step" : "relay-step on another store");
    };
    return d;
  }
  std::vector<std::string> Tested() {
    std::vector<std::string> out;
    for (const auto& e : Events())
      if (e.starts_with("test ") || e.starts_with("config ")) out.push_back(e.substr(0, e.find(' ', 7)));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CheckTest, FirstSyncStartsEveryoneOnTheRelayAndTestsOnlyProbePeers) {
  models::Peer hub{.NodeID = "acme.hub", .Name = "hub", .SecureIP = "10.77.0.1", .NodeType = "Server"};
  std::vector<models::Peer> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(Regular(i));
    if (i < 2) peers.back().Capabilities = "probe";
  }
  auto offline = Regular(9);
  offline.ConnectedHub = kT0.Add(-std::chrono::seconds(301));
  peers.push_back(offline);
  models::Peer relay{.NodeID = "acme.relay", .Name = "relay", .SecureIP = "10.77.0.9", .RelayHost = true,
                     .ConnectedHub = kT0.Add(-std::chrono::hours(1))};  // offline: not tested
  peers.push_back(relay);
  cfg_.Wireguard.Servers = std::vector<models::Peer>{hub};
  cfg_.Wireguard.Peers = peers;
  // Stored states from before the tunnel start.
  stores::PeerState old;
  old.ConnectMethod = CS::Direct;
  old.DirectCheckFailed = 4;
  old.DirectCheckNext = kT0.Add(std::chrono::hours(1));
  for (const auto* id : {"acme.p3", "acme.p9", "acme.hub", "acme.relay"}) Put(id, old);

  tunnelJustStarted = true;
  ConnectionCheck(cfg_, CheckDeps());
  EXPECT_FALSE(tunnelJustStarted.load());
  EXPECT_TRUE(Logged("first sync: testing 3 peers (1 priority + 2 probe), skipping 3 legacy"));
  EXPECT_TRUE(Logged("cleared /32 and backoff for 7 peers (start on relay)"));
  EXPECT_EQ(Tested(), (std::vector<std::string>{"config hub", "test p0", "test p1"}));
  // Every non-relay node lost its allowed IPs, offline ones and the hub too.
  auto clears = EventsStarting("clear ");
  EXPECT_EQ(clears.size(), 7u);
  EXPECT_EQ(clears.front(), "clear hub");
  for (const auto* id : {"acme.p3", "acme.p9"}) {
    auto st = State(id);
    EXPECT_EQ(st.ConnectMethod, CS::Unknown) << id;
    EXPECT_EQ(st.DirectCheckFailed, 0) << id;
    EXPECT_TRUE(st.DirectCheckNext.IsZero()) << id;
  }
  EXPECT_EQ(State("acme.p2").NodeID, "acme.p2") << "a node without a record gets one";
  EXPECT_EQ(State("acme.relay").ConnectMethod, CS::Direct) << "relay hosts are not reset";
  EXPECT_EQ(State("acme.relay").DirectCheckFailed, 4);
  EXPECT_EQ(EventsStarting("roll-clear").size(), 1u);
  EXPECT_EQ(Events().back(), "relay-step");
  store_->Flush();
  EXPECT_TRUE(std::filesystem::exists(store_->path()));

  // The next check is a normal one: every online node, offline ones left.
  ClearEvents();
  ConnectionCheck(cfg_, CheckDeps());
  EXPECT_EQ(Tested(), (std::vector<std::string>{"config hub", "test p0", "test p1", "test p2", "test p3",
                                                 "test p4"}));
  EXPECT_TRUE(EventsStarting("clear").empty());
  EXPECT_EQ(State("acme.p9").ConnectMethod, CS::Unknown);
}

TEST_F(CheckTest, Categories) {
  models::Peer hub{.NodeID = "acme.hub", .Name = "hub", .NodeType = "Server"};
  models::Peer relay_hub{.NodeID = "acme.rh", .Name = "rh", .NodeType = "Server", .RelayHost = true};
  models::Peer offline_hub{.NodeID = "acme.oh", .Name = "oh", .NodeType = "Server",
                           .ConnectedHub = kT0.Add(-std::chrono::minutes(6))};
  models::Peer twin{.NodeID = "acme.hub", .Name = "twin"};  // shares the hub's node id
  models::Peer relay{.NodeID = "acme.relay", .Name = "relay", .RelayHost = true};
  cfg_.Wireguard.Servers = std::vector<models::Peer>{hub, relay_hub, offline_hub};
  cfg_.Wireguard.Peers = std::vector<models::Peer>{Regular(1), twin, relay, Regular(2)};
  categorizePeers(cfg_);
  auto names = [](const std::vector<models::Peer>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.Name);
    return out;
  };
  EXPECT_EQ(names(PriorityPeers()), (std::vector<std::string>{"hub", "rh", "relay"}));
  EXPECT_EQ(names(RelayHostList()), (std::vector<std::string>{"relay", "rh"}));
  EXPECT_EQ(names(RegularPeers()), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(Logged("skipping offline server oh"));

  // A relay host listed among the hub servers is handled once.
  ConnectionCheck(cfg_, CheckDeps());
  EXPECT_EQ(EventsStarting("config rh").size(), 1u);
}

TEST_F(CheckTest, RegularPeersAreShuffledWithTheProcessRandomSource) {
  std::vector<models::Peer> peers;
  std::vector<std::string> listed;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(Regular(i));
    listed.push_back(peers.back().Name);
  }
  cfg_.Wireguard.Peers = peers;
  auto order = [&](uint64_t seed) {
    SetRandom(std::make_shared<SeededRandom>(seed));
    categorizePeers(cfg_);
    randomizeRegularPeers();
    std::vector<std::string> out;
    for (const auto& p : RegularPeers()) out.push_back(p.Name);
    return out;
  };
  auto first = order(7);
  auto again = order(7);
  auto other = order(8);
  SetRandom(nullptr);
  EXPECT_EQ(first, again);  // the order comes from the installed source alone
  EXPECT_NE(first, other);
  EXPECT_NE(first, listed);
  std::ranges::sort(first);
  std::ranges::sort(listed);
  EXPECT_EQ(first, listed);  // a permutation: nobody lost, nobody twice
}

// Check after check over peers that stay as they are while one peer's hub
// contact changes between checks: each check tests exactly the peers that
// are online at its time, the one that went offline left out at once and
// taken again as soon as the hub sees it.
TEST_F(CheckTest, EachCheckTestsThePeersOnlineAtItsTime) {
  std::vector<models::Peer> peers;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(Regular(i));
    peers.back().ConnectedHub = kT0;
  }
  peers.push_back(Regular(99));
  peers.back().ConnectedHub = kT0;
  cfg_.Wireguard.Peers = peers;
  auto& mover = cfg_.Wireguard.Peers->back();

  struct Step {
    const char* name;
    std::function<void()> change;
    bool mover_tested;
  };
  const std::vector<Step> steps = {
      {"all online", [] {}, true},
      {"unchanged", [] {}, true},
      // Five minutes on, the hub has seen everyone but the mover again.
      {"hub lost sight of it",
       [&] {
         clock_->Advance(std::chrono::seconds(301));
         for (auto& p : *cfg_.Wireguard.Peers) p.ConnectedHub = Now();
         mover.ConnectedHub = kT0;
       },
       false},
      {"still offline", [] {}, false},
      {"seen again", [&] { mover.ConnectedHub = Now(); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    ClearEvents();
    ClearLog();
    ConnectionCheck(cfg_, CheckDeps());
    const auto tested = Tested();
    EXPECT_EQ(tested.size(), step.mover_tested ? 31u : 30u);
    EXPECT_EQ(std::ranges::count(tested, std::string("test p99")), step.mover_tested ? 1 : 0);
    EXPECT_EQ(std::ranges::count(tested, std::string("test p0")), 1);
    EXPECT_EQ(Logged("skipping offline peer p99"), !step.mover_tested);
  }
}

TEST_F(CheckTest, NothingOnlineStillRunsTheRelayStepAndSaves) {
  ConnectionCheck(cfg_, CheckDeps());
  EXPECT_EQ(Events(), std::vector<std::string>{"relay-step"});
  EXPECT_TRUE(Logged("Connection tests complete"));
  EXPECT_TRUE(Logged("connection check complete"));
}

// ---- retest ----

TEST(RetestFilterTest, TermsAndChoice) {
  EXPECT_EQ(RetestTerms(" web, DB ,,"), (std::vector<std::string>{"web", "db"}));
  EXPECT_TRUE(RetestTerms(" , ,").empty());
  models::Config cfg;
  cfg.Wireguard.Servers = std::vector<models::Peer>{{.NodeID = "acme.web-hub", .Name = "web-hub", .NodeType = "Server"}};
  cfg.Wireguard.Peers = std::vector<models::Peer>{{.NodeID = "acme.n1", .Name = "Web-1"},
                                                  {.NodeID = "acme.dbhost", .Name = "storage"},
                                                  {.NodeID = "acme.n3", .Name = "mail"},
                                                  {.NodeID = "acme.n4", .Name = "webdb"}};
  auto names = [](const std::vector<models::Peer>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.Name);
    return out;
  };
  EXPECT_EQ(names(RetestChoice(cfg, "web, DB")), (std::vector<std::string>{"Web-1", "storage", "webdb"}));
  EXPECT_EQ(names(RetestChoice(cfg, "MAIL")), std::vector<std::string>{"mail"});
  EXPECT_TRUE(RetestChoice(cfg, "web-hub").empty()) << "hub servers are never chosen by a filter";
  EXPECT_TRUE(RetestChoice(cfg, ", ,").empty());
  EXPECT_EQ(names(RetestChoice(cfg, "")), (std::vector<std::string>{"web-hub", "Web-1", "storage", "mail", "webdb"}));
}

class RetestTest : public CheckTest {};

TEST_F(RetestTest, FilterResetsMatchingBackoffAndTestsChosenPeers) {
  models::Peer hub{.NodeID = "acme.hub", .Name = "hub", .SecureIP = "10.77.0.1", .NodeType = "Server"};
  auto web = Regular(1);
  web.Name = "Web-1";
  auto db = Regular(2);
  db.NodeID = "acme.DBhost";
  auto mail = Regular(3);
  mail.Name = "mail";
  mail.ConnectedHub = kT0.Add(-std::chrono::hours(1));  // offline: tested all the same
  cfg_.Wireguard.Servers = std::vector<models::Peer>{hub};
  cfg_.Wireguard.Peers = std::vector<models::Peer>{web, db, mail};
  stores::PeerState backoff;
  backoff.ConnectMethod = CS::Relayed;
  backoff.DirectCheckFailed = 5;
  backoff.DirectCheckNext = kT0.Add(std::chrono::hours(1));
  for (const auto* id : {"acme.p1", "acme.DBhost", "acme.p3", "acme.hub"}) Put(id, backoff);

  RunRetestTask("web, db", CheckDeps());
  EXPECT_EQ(State("acme.p1").DirectCheckFailed, 0);
  EXPECT_EQ(State("acme.DBhost").DirectCheckFailed, 0);
  EXPECT_EQ(State("acme.p3").DirectCheckFailed, 5);
  EXPECT_EQ(State("acme.hub").DirectCheckFailed, 5);
  EXPECT_EQ(Tested(), (std::vector<std::string>{"test Web-1", "test p2"}));
  EXPECT_EQ(EventsStarting("roll-clear").size(), 1u);
  EXPECT_TRUE(EventsStarting("relay-step").empty()) << "the retest leaves the relay step to the next check";
  EXPECT_TRUE(Logged("Retest triggered for peers matching 'web, db'"));
  EXPECT_TRUE(Logged("Reset backoff for 2 peers"));
  EXPECT_TRUE(Logged("Testing 2 peers"));
  EXPECT_TRUE(Logged("Retest complete"));

  // A filter naming only the hub chooses nothing but resets its back-off.
  ClearEvents();
  RunRetestTask("HUB", CheckDeps());
  EXPECT_EQ(State("acme.hub").DirectCheckFailed, 0);
  EXPECT_TRUE(Tested().empty());
  EXPECT_EQ(EventsStarting("roll-clear").size(), 1u) << "the re-port table is emptied in any case";
  EXPECT_TRUE(Logged("No peers matched filter for retest"));

  // Without a filter: hub and every peer, offline ones too.
  ClearEvents();
  RunRetestTask("", CheckDeps());
  EXPECT_EQ(Tested(), (std::vector<std::string>{"config hub", "test Web-1", "test mail", "test p2"}));
  EXPECT_EQ(State("acme.p3").DirectCheckFailed, 0);
  EXPECT_TRUE(Logged("Retest triggered for all peers"));

  // Only commas: no terms, so every stored back-off is reset, and no peer
  // is chosen.
  Put("acme.p3", backoff);
  ResetPeersBackoff(" , ", cfg_, *store_);
  EXPECT_EQ(State("acme.p3").DirectCheckFailed, 0);
}

}  // namespace
}  // namespace palvenor::connectivity
