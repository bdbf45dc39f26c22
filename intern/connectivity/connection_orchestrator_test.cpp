// The peer connection state machine on a FakeClock with recording fakes.
#include "intern/connectivity/connection_orchestrator.h"

#include "intern/connectivity/orchestrator_test_support.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using CS = stores::ConnectionState;
using testing::kT0;

constexpr TestResult kLocal{.local = true};
constexpr TestResult kDirect{.direct = true};
constexpr TestResult kRelay{.relay = true};
constexpr TestResult kDead{};

class StateMachineTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    peer_ = {.NodeID = "acme.web", .Name = "web", .GUID = "guid-web", .PublicKey = "key-web", .SecureIP = "10.77.0.5"};
    // The device holds the peer with its /32, so an unchanged direct state
    // is not re-applied.
    device_["key-web"] = wireguard::DevicePeer{.allowed_ips = {*IPPrefix::Parse("10.77.0.5/32")}};
  }
  // A stored record in state s, with a back-off that is due and an old
  // last contact.
  void Start(ConnectionState s) {
    stores::PeerState st;
    st.ConnectMethod = s;
    st.IsAlive = s != CS::Dead;
    st.DirectCheckFailed = 3;
    st.DirectCheckNext = kT0.Add(-std::chrono::seconds(1));
    st.LastContact = kT0.Add(-std::chrono::hours(1));
    st.FirstSync = kT0.Add(-std::chrono::hours(2));
    Put(peer_.NodeID, st);
  }
  void Run(TestResult r) {
    results_[peer_.Name] = r;
    ConnectionOrchestrator(Deps()).TestPeerConnection(peer_);
  }

  models::Peer peer_;
};

enum class Next { Zero, Kept, Plus60, Legacy4 };
enum class Roll { None, Reset, Disarm };

struct Row {
  CS prev;
  TestResult result;
  bool apply_ok;
  CS state;
  int failed;
  Next next;
  Roll roll;
  int pings;
  int applies;
};

TEST_F(StateMachineTest, TransitionTable) {
  const Row rows[] = {
      {CS::Unknown, kDirect, true, CS::Direct, 0, Next::Zero, Roll::Reset, 1, 1},
      {CS::Unknown, kDirect, false, CS::Unknown, 3, Next::Kept, Roll::None, 0, 1},
      {CS::Unknown, kLocal, true, CS::Local, 3, Next::Kept, Roll::Reset, 1, 1},
      {CS::Unknown, kRelay, true, CS::Relayed, 0, Next::Plus60, Roll::None, 0, 1},
      {CS::Unknown, kRelay, false, CS::Unknown, 3, Next::Kept, Roll::None, 0, 1},
      {CS::Unknown, kDead, true, CS::Dead, 3, Next::Kept, Roll::Disarm, 0, 1},
      {CS::Direct, kDirect, true, CS::Direct, 0, Next::Zero, Roll::Reset, 0, 0},
      {CS::Direct, kRelay, true, CS::Relayed, 0, Next::Plus60, Roll::None, 0, 1},
      {CS::Direct, kRelay, false, CS::Direct, 0, Next::Zero, Roll::Reset, 0, 1},
      {CS::Direct, kDead, true, CS::Dead, 3, Next::Kept, Roll::Disarm, 0, 1},
      {CS::Direct, kLocal, true, CS::Local, 3, Next::Kept, Roll::Reset, 1, 1},
      {CS::Local, kLocal, true, CS::Local, 3, Next::Kept, Roll::Reset, 0, 0},
      {CS::Local, kDirect, true, CS::Direct, 0, Next::Zero, Roll::Reset, 1, 1},
      {CS::Relayed, kRelay, true, CS::Relayed, 4, Next::Legacy4, Roll::None, 0, 0},
      {CS::Relayed, kDirect, true, CS::Direct, 0, Next::Zero, Roll::Reset, 1, 1},
      // The direct test passed but Direct could not be applied: the peer
      // stays relayed and is tried again at once.
      {CS::Relayed, kDirect, false, CS::Relayed, 0, Next::Zero, Roll::None, 0, 1},
      {CS::Relayed, kLocal, false, CS::Relayed, 4, Next::Legacy4, Roll::None, 0, 1},
      {CS::Relayed, kDead, true, CS::Dead, 3, Next::Kept, Roll::Disarm, 0, 1},
      {CS::Dead, kRelay, true, CS::Relayed, 0, Next::Plus60, Roll::None, 0, 1},
      {CS::Dead, kDead, true, CS::Dead, 3, Next::Kept, Roll::Disarm, 0, 0},
      {CS::Dead, kDirect, false, CS::Dead, 3, Next::Kept, Roll::Disarm, 0, 1},
      {CS::Dead, kLocal, true, CS::Local, 3, Next::Kept, Roll::Reset, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} x (l={} d={} r={}) x apply {}", row.prev, row.result.local, row.result.direct,
                             row.result.relay, row.apply_ok ? "ok" : "fails"));
    ClearEvents();
    apply_fails_.clear();
    if (!row.apply_ok) apply_fails_.insert(peer_.Name);
    Start(row.prev);
    Run(row.result);

    auto st = State(peer_.NodeID);
    EXPECT_EQ(st.ConnectMethod, row.state);
    EXPECT_EQ(st.IsAlive, row.state != CS::Dead);
    // A test refreshes the last contact only when the peer is alive.
    EXPECT_EQ(st.LastContact, row.state != CS::Dead ? kT0 : kT0.Add(-std::chrono::hours(1)));
    EXPECT_EQ(st.DirectCheckFailed, row.failed);
    switch (row.next) {
      case Next::Zero: EXPECT_TRUE(st.DirectCheckNext.IsZero()); break;
      case Next::Kept: EXPECT_EQ(st.DirectCheckNext, kT0.Add(-std::chrono::seconds(1))); break;
      case Next::Plus60: EXPECT_EQ(st.DirectCheckNext, kT0.Add(std::chrono::seconds(60))); break;
      case Next::Legacy4: EXPECT_EQ(st.DirectCheckNext, kT0.Add(std::chrono::minutes(10) - std::chrono::seconds(15))); break;
    }
    std::vector<std::string> rolls;
    if (row.roll == Roll::Reset) rolls = {"roll-reset guid-web"};
    if (row.roll == Roll::Disarm) rolls = {"roll-disarm guid-web"};
    EXPECT_EQ(EventsStarting("roll-"), rolls);
    EXPECT_EQ(EventsStarting("ping ").size(), static_cast<size_t>(row.pings));
    for (const auto& p : EventsStarting("ping ")) EXPECT_EQ(p, "ping 10.77.0.5");
    EXPECT_EQ(EventsStarting("apply ").size(), static_cast<size_t>(row.applies));
    // The history records the attempted transition even when applying failed.
    const CS attempted = row.result.local    ? CS::Local
                         : row.result.direct ? CS::Direct
                         : row.result.relay  ? CS::Relayed
                                             : CS::Dead;
    if (attempted != row.prev) {
      EXPECT_EQ(st.StateChangedAt, kT0);
      EXPECT_EQ(st.ConnectMethodPrev, row.prev);
    } else {
      EXPECT_TRUE(st.StateChangedAt.IsZero());
    }
  }
}


TEST_F(StateMachineTest, PromotionDuringTheTestIsKept) {
  Start(CS::Relayed);
  auto deps = Deps();
  // Signalling completes a two-sided test and sets the peer Direct while
  // this test runs; the test then finds no path.
  deps.run_tests = [this](const models::Peer& p) {
    auto st = State(p.NodeID);
    st.ConnectMethod = CS::Direct;
    Put(p.NodeID, st);
    clock_->Advance(std::chrono::seconds(3));
    return kDead;
  };
  ConnectionOrchestrator(deps).TestPeerConnection(peer_);
  auto st = State(peer_.NodeID);
  EXPECT_EQ(st.ConnectMethod, CS::Direct);
  EXPECT_TRUE(st.IsAlive);
  EXPECT_EQ(st.LastContact, kT0.Add(std::chrono::seconds(3)));
  EXPECT_EQ(st.DirectCheckFailed, 3) << "nothing else changes";
  EXPECT_TRUE(EventsStarting("roll-").empty()) << "no disarm for a kept promotion";
  EXPECT_TRUE(Logged("web - keeping signal-promoted Direct (test got Dead)"));
  EXPECT_TRUE(Logged("web -> Dead (3000ms)"));

  // A promotion to Relayed is not guarded: the test's Dead wins.
  deps.run_tests = [this](const models::Peer& p) {
    auto st = State(p.NodeID);
    st.ConnectMethod = CS::Relayed;
    Put(p.NodeID, st);
    return kDead;
  };
  Start(CS::Dead);
  ConnectionOrchestrator(deps).TestPeerConnection(peer_);
  EXPECT_EQ(State(peer_.NodeID).ConnectMethod, CS::Dead);
}

TEST_F(StateMachineTest, RelayRecordedDuringTheTestKeepsItsScheduleAndLaterResets) {
  struct Case {
    const char* name;
    bool reset;   // a peer update clears the back-off after the other test
    Time next;    // DirectCheckNext afterwards
  };
  const Case cases[] = {
      {"other test's schedule", false, kT0.Add(std::chrono::seconds(62))},
      {"peer update's reset", true, Time()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(kT0);
    Start(CS::Unknown);
    auto deps = Deps();
    deps.run_tests = [&](const models::Peer& p) {
      // A signalled test of the same peer finds no direct path and records
      // the relay with its first direct check a minute on.
      clock_->Advance(std::chrono::seconds(2));
      auto st = State(p.NodeID);
      st.ConnectMethod = CS::Relayed;
      st.DirectCheckFailed = 0;
      st.DirectCheckNext = Now().Add(kFirstDirectCheckDelay);
      Put(p.NodeID, st);
      if (c.reset) {
        clock_->Advance(std::chrono::seconds(3));
        st.DirectCheckNext = Time();
        Put(p.NodeID, st);
      }
      clock_->Advance(std::chrono::seconds(5));
      return kRelay;
    };
    ConnectionOrchestrator(deps).TestPeerConnection(peer_);
    auto st = State(peer_.NodeID);
    EXPECT_EQ(st.ConnectMethod, CS::Relayed);
    EXPECT_EQ(st.DirectCheckFailed, 0);
    EXPECT_EQ(st.DirectCheckNext, c.next);
    EXPECT_TRUE(Logged("web - relayed meanwhile by another test, keeping its next check"));
  }
}

TEST_F(StateMachineTest, NewRelayGetsFirstDirectCheckAfterAMinute) {
  Start(CS::Direct);
  handshakes_["key-web"] = kT0.Add(-std::chrono::seconds(125));
  device_["key-web"].receive_bytes = 4096;
  device_["key-web"].transmit_bytes = 2047;
  clock_->Advance(std::chrono::seconds(10));
  Run(kRelay);
  auto st = State(peer_.NodeID);
  EXPECT_EQ(st.ConnectMethod, CS::Relayed);
  EXPECT_EQ(st.DirectCheckFailed, 0);
  EXPECT_EQ(st.DirectCheckNext, kT0.Add(std::chrono::seconds(70)));
  EXPECT_EQ(st.FirstRelayAt, kT0.Add(std::chrono::seconds(10)));
  EXPECT_TRUE(Logged("web: DIRECT LOST (LastHS=2m15s, rx=4K tx=1K), falling to relay"));
  EXPECT_TRUE(Logged("web - new relay, first direct check at"));

  // Not due yet: no back-off step.
  clock_->Advance(std::chrono::seconds(30));
  Run(kRelay);
  st = State(peer_.NodeID);
  EXPECT_EQ(st.DirectCheckFailed, 0);
  EXPECT_EQ(st.DirectCheckNext, kT0.Add(std::chrono::seconds(70)));
}

TEST_F(StateMachineTest, LegacyBackoffSchedule) {
  Start(CS::Relayed);
  auto st = State(peer_.NodeID);
  st.DirectCheckFailed = 0;
  st.DirectCheckNext = Time();
  Put(peer_.NodeID, st);
  const int minutes[] = {1, 2, 5, 10, 30, 60, 180, 360, 720, 1440, 1440, 1440};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i + 1);
    Run(kRelay);
    st = State(peer_.NodeID);
    EXPECT_EQ(st.DirectCheckFailed, i + 1);
    EXPECT_EQ(st.DirectCheckNext.Sub(Now()), std::chrono::minutes(minutes[i]) - std::chrono::seconds(15));
    // Just before it is due nothing moves; just after, the next step.
    clock_->Set(st.DirectCheckNext);
    Run(kRelay);
    EXPECT_EQ(State(peer_.NodeID).DirectCheckFailed, i + 1);
    clock_->Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(Logged("web - direct test failed (attempt 1), next check at"));
}

TEST_F(StateMachineTest, ProbeBackoffSchedule) {
  peer_.Capabilities = "probe";
  Start(CS::Relayed);
  auto st = State(peer_.NodeID);
  st.DirectCheckFailed = 0;
  st.DirectCheckNext = Time();
  Put(peer_.NodeID, st);
  for (int failure = 1; failure <= 18; ++failure) {
    SCOPED_TRACE(failure);
    Run(kRelay);
    st = State(peer_.NodeID);
    EXPECT_EQ(st.DirectCheckFailed, failure);
    if (failure <= 4) {
      EXPECT_TRUE(st.DirectCheckNext.IsZero()) << "the first four failures leave the next check alone";
    } else {
      int minutes = failure <= 10 ? 1 : failure <= 15 ? 5 : 10;
      EXPECT_EQ(st.DirectCheckNext.Sub(Now()), std::chrono::minutes(minutes) - std::chrono::seconds(15));
      clock_->Set(st.DirectCheckNext.Add(std::chrono::seconds(1)));
    }
  }
  EXPECT_TRUE(Logged("web - probe direct test failed (attempt 5), next check at"));
}

TEST_F(StateMachineTest, UnchangedDirectReappliesEmptyAllowedIPsOrAddsGatewayRoutes) {
  Start(CS::Direct);
  device_["key-web"].allowed_ips.clear();
  Run(kDirect);
  EXPECT_EQ(Events(), (std::vector<std::string>{"test web", "apply web Direct", "ping 10.77.0.5",
                                                "roll-reset guid-web"}));
  EXPECT_TRUE(Logged("web - AllowedIPs empty for Direct, re-applying"));

  ClearEvents();
  peer_.NetworkGateway = true;
  route_ips_["web"] = {"192.0.2.5", "198.51.100.0/24"};
  device_["key-web"].allowed_ips = {*IPPrefix::Parse("10.77.0.5/32")};
  Run(kDirect);
  EXPECT_EQ(Events(), (std::vector<std::string>{"test web", "routes web 192.0.2.5,198.51.100.0/24",
                                                "roll-reset guid-web"}));
  EXPECT_TRUE(Logged("web - Adding 2 route IPs to existing Direct connection"));

  // A changed state hands the gateway's routes to the apply.
  ClearEvents();
  Start(CS::Relayed);
  Run(kLocal);
  EXPECT_EQ(EventsStarting("apply"), std::vector<std::string>{"apply web Local 192.0.2.5,198.51.100.0/24"});

  // A relayed gateway only notes that it gets no routes.
  Start(CS::Relayed);
  Run(kRelay);
  EXPECT_TRUE(Logged("web - gateway, no route IPs (state=Relayed, prev=Relayed)"));
}

// The live device reads of one run: one read of the whole device serves every
// steady peer; a write to the device in the run, an old read and a failed read
// are not answered from.
class LiveReadTest : public StateMachineTest {
 protected:
  // n regular peers, each stored Direct and held by the device with its /32.
  std::vector<models::Peer> Steady(int n) {
    std::vector<models::Peer> peers;
    for (int i = 0; i < n; ++i) {
      models::Peer p{.NodeID = fmt::format("acme.n{}", i), .Name = fmt::format("n{}", i),
                     .GUID = fmt::format("guid-n{}", i), .PublicKey = fmt::format("key-n{}", i),
                     .SecureIP = fmt::format("10.77.1.{}", i + 1)};
      peer_ = p;
      Start(CS::Direct);
      results_[p.Name] = kDirect;
      device_[p.PublicKey] = wireguard::DevicePeer{.allowed_ips = {*IPPrefix::Parse(p.SecureIP + "/32")}};
      peers.push_back(p);
    }
    return peers;
  }
  OrchestratorDeps OneWorker() {
    auto d = Deps();
    d.workers = [](int) { return 1; };  // the peers in list order
    return d;
  }
};

TEST_F(LiveReadTest, OneDeviceReadServesTheSteadyPeersOfARun) {
  const auto peers = Steady(50);
  ConnectionOrchestrator(Deps()).TestAllPeers(peers);
  EXPECT_EQ(device_reads_, 1);
  EXPECT_TRUE(EventsStarting("apply").empty());
  // A new run reads the device again.
  ConnectionOrchestrator(Deps()).TestAllPeers(peers);
  EXPECT_EQ(device_reads_, 2);
}

TEST_F(LiveReadTest, AWriteInTheRunIsSeenByTheNextPeer) {
  auto peers = Steady(3);
  // n0 changes state; its write takes n2's address away on the device, as a
  // relay host taking over a network does.
  results_["n0"] = kRelay;
  on_apply_ = [this](const models::Peer& p, CS) {
    if (p.Name == "n0") device_["key-n2"].allowed_ips.clear();
  };
  ConnectionOrchestrator(OneWorker()).TestAllPeers(peers);
  EXPECT_EQ(EventsStarting("apply"), (std::vector<std::string>{"apply n0 Relayed", "apply n2 Direct"}));
  EXPECT_TRUE(Logged("n2 - AllowedIPs empty for Direct, re-applying"));
  EXPECT_FALSE(Logged("n1 - AllowedIPs empty"));
}

TEST_F(LiveReadTest, AnOldOrFailedReadIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after n0's read, before n1's
    int reads;
    bool n1_reapplied;
  };
  const std::vector<Case> cases = {
      {"within the reuse time, a change by another program is not read yet",
       [this] { device_["key-n1"].allowed_ips.clear(); }, 1, false},
      {"after the reuse time the device is read again",
       [this] {
         device_["key-n1"].allowed_ips.clear();
         clock_->Advance(kLiveReadReuse + std::chrono::milliseconds(1));
       },
       2, true},
      {"a clock set back reads again",
       [this] {
         device_["key-n1"].allowed_ips.clear();
         clock_->Advance(-std::chrono::seconds(5));
       },
       2, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    auto peers = Steady(2);
    ConnectionOrchestrator orch(OneWorker());
    orch.TestPeerConnection(peers[0]);
    tc.between();
    orch.TestPeerConnection(peers[1]);
    EXPECT_EQ(device_reads_, tc.reads);
    EXPECT_EQ(Logged("n1 - AllowedIPs empty for Direct, re-applying"), tc.n1_reapplied);
  }

  // A failed read is not kept: each peer asks the device, and a later good
  // read is used.
  SetUp();
  auto peers = Steady(3);
  device_["key-n2"].allowed_ips.clear();
  device_down_ = true;
  ConnectionOrchestrator orch(OneWorker());
  orch.TestPeerConnection(peers[0]);
  orch.TestPeerConnection(peers[1]);
  EXPECT_EQ(device_reads_, 2);
  device_down_ = false;
  orch.TestPeerConnection(peers[2]);
  EXPECT_EQ(device_reads_, 3);
  EXPECT_EQ(EventsStarting("apply"), std::vector<std::string>{"apply n2 Direct"});
}

TEST_F(StateMachineTest, RelayHostNodeJudgesByHandshakeOnly) {
  cfg_.Wireguard.Self->RelayHost = true;
  results_["web"] = kDead;  // never asked
  // Never a handshake: Dead.
  ConnectionOrchestrator(Deps()).TestPeerConnection(peer_);
  auto st = State(peer_.NodeID);
  EXPECT_EQ(st.ConnectMethod, CS::Dead);
  EXPECT_FALSE(st.IsAlive);
  EXPECT_TRUE(st.LastContact.IsZero());
  EXPECT_TRUE(EventsStarting("test").empty());
  EXPECT_EQ(EventsStarting("apply"), std::vector<std::string>{"apply web Dead"});
  EXPECT_TRUE(Logged("web -> Dead (relay host, hs=never)"));

  // A handshake 240 s old is fresh; 241 s is not.
  ClearEvents();
  handshakes_["key-web"] = kT0.Add(-std::chrono::seconds(240));
  ConnectionOrchestrator(Deps()).TestPeerConnection(peer_);
  st = State(peer_.NodeID);
  EXPECT_EQ(st.ConnectMethod, CS::Direct);
  EXPECT_TRUE(st.IsAlive);
  EXPECT_EQ(st.LastContact, kT0);
  EXPECT_TRUE(EventsStarting("roll").empty()) << "no back-off bookkeeping on a relay host";
  EXPECT_TRUE(EventsStarting("ping").empty());
  handshakes_["key-web"] = kT0.Add(-std::chrono::seconds(241));
  apply_fails_.insert("web");
  ConnectionOrchestrator(Deps()).TestPeerConnection(peer_);
  EXPECT_EQ(State(peer_.NodeID).ConnectMethod, CS::Direct) << "a failed apply keeps the state";
  EXPECT_TRUE(Logged("web - relay host apply failed: device gone"));
}

}  // namespace
}  // namespace palvenor::connectivity
