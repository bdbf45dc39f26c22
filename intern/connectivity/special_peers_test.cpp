// Hub servers and relay hosts: fixed configuration, probes through the
// proxy and the repair of this node's public path, on a FakeClock.
#include "intern/connectivity/connection_orchestrator.h"
#include "intern/connectivity/orchestrator_test_support.h"

namespace palvenor::connectivity {
namespace {

using CS = stores::ConnectionState;
using testing::kT0;

// The fixture sets up a node whose public path looks dead: one hub, one relay host, one online and
// one offline peer, and a running proxy. A test changes one or a few of these conditions, calls
// Handle and compares the recorded events, the stored state and the log. The order of the events
// is part of what is checked.
class SpecialPeerTest : public testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    hub_ = {.NodeID = "acme.hub", .Name = "hub", .GUID = "guid-hub", .PublicKey = "key-hub", .SecureIP = "10.77.0.1",
            .NodeType = "Server", .Capabilities = "probe"};
    relay_ = {.NodeID = "acme.relay", .Name = "relay", .GUID = "guid-relay", .PublicKey = "key-relay",
              .SecureIP = "10.77.0.9", .RelayHost = true, .Capabilities = "probe"};
    models::Peer online{.NodeID = "acme.a", .Name = "a", .SecureIP = "10.77.0.20"};
    // Last seen 301 s ago, this peer counts as offline, so it is missing from the pings sent after
    // a re-port.
    models::Peer offline{.NodeID = "acme.b", .Name = "b", .SecureIP = "10.77.0.21",
                         .ConnectedHub = kT0.Add(-std::chrono::seconds(301))};
    cfg_.Wireguard.Servers = std::vector<models::Peer>{hub_};
    cfg_.Wireguard.Peers = std::vector<models::Peer>{online, offline, relay_};
    // Probes go through the proxy; tests that switch it off see configuration events alone.
    proxy_running_ = true;
    endpoints_["guid-hub"] = "198.51.100.1:51820";
    endpoints_["guid-relay"] = "198.51.100.9:51820";
    // A dead path: the probe times out, the handshake is 200 s old, three
    // initiations went unanswered for 100 s, signalling is up for 10 min.
    handshakes_["key-hub"] = kT0.Add(-std::chrono::seconds(200));
    handshakes_["key-relay"] = kT0.Add(-std::chrono::seconds(200));
    stall_ = {.inits = 3, .since = kT0.Add(-std::chrono::seconds(100))};
    link_ = {.connected = true, .since = kT0.Add(-std::chrono::minutes(10))};
  }
  // Each call builds a new orchestrator, so whatever a second call remembers, such as a peer state
  // or a recorded roll, is kept outside it.
  bool Handle(const models::Peer& p) { return ConnectionOrchestrator(Deps()).HandleSpecialPeer(p); }

  models::Peer hub_, relay_;
};

TEST_F(SpecialPeerTest, HubGetsItsAddressOnlyAndIsDirect) {
  proxy_running_ = false;
  ASSERT_TRUE(Handle(hub_));
  EXPECT_EQ(Events(), std::vector<std::string>{"config hub 10.77.0.1/32"});
  auto st = State("acme.hub");
  EXPECT_EQ(st.ConnectMethod, CS::Direct);
  EXPECT_TRUE(st.IsAlive);
  EXPECT_EQ(st.LastContact, kT0);
  EXPECT_EQ(st.FirstSync, kT0);
}

TEST_F(SpecialPeerTest, RelayHostGetsTheNetworkAndIsRHostEvenAsAServer) {
  proxy_running_ = false;
  // The relay host flag wins over the node type: the state becomes RHost, not the Direct of a hub,
  // and the network is added to the allowed IPs.
  relay_.NodeType = "Server";
  ASSERT_TRUE(Handle(relay_));
  EXPECT_EQ(Events(), std::vector<std::string>{"config relay 10.77.0.9/32,10.77.0.0/24"});
  EXPECT_EQ(State("acme.relay").ConnectMethod, CS::RHost);
  models::Peer plain{.NodeID = "acme.x", .Name = "x"};
  // A peer that is neither a server nor a relay host is left alone, and false reports that.
  EXPECT_FALSE(Handle(plain));
}

TEST_F(SpecialPeerTest, FailedApplyLeavesTheStoredState) {
  proxy_running_ = false;
  stores::PeerState old;
  old.ConnectMethod = CS::Relayed;
  Put("acme.hub", old);
  apply_fails_ = {"hub", "relay"};
  // A failed apply also returns false, so the result alone does not tell it from a peer that is
  // not special.
  EXPECT_FALSE(Handle(hub_));
  EXPECT_FALSE(Handle(relay_));
  EXPECT_EQ(State("acme.hub").ConnectMethod, CS::Relayed);
  // The second value tells whether a state is stored. The relay host had none before, and the
  // failure must not create one.
  EXPECT_FALSE(store_->GetPeerState("acme.relay").second);
  EXPECT_TRUE(Logged("hub - Failed to apply server configuration: device gone"));
  EXPECT_TRUE(Logged("relay - Failed to apply relay host configuration: device gone"));
}

// A relay host is used for relaying only while nothing says it is gone: an
// unanswered probe or the server's offline mark leaves it its own address
// and the state Dead, so the network goes to a relay host that answers.
struct RelayCase {
  // The setup function gets the fixture by reference and runs between SetUp and Handle, so a case
  // lists just what differs from the dead path.
  std::string name;
  std::function<void(SpecialPeerTest&)> setup;
  CS state;
  std::string config;
};

TEST_F(SpecialPeerTest, RelayHostThatDoesNotAnswerIsSkipped) {
  const std::string kNetwork = "config relay 10.77.0.9/32,10.77.0.0/24";
  const std::string kOwn = "config relay 10.77.0.9/32";
  const std::vector<RelayCase> cases = {
      {"answers its probe",
       [](SpecialPeerTest& t) {
         t.probe_answered_ = true;
         // The answer carries the relay host's own GUID; a probe answered by another node would
         // not prove that this one is there.
         t.probe_answer_ = {.guid = "guid-relay", .success = true, .initiator = true};
       },
       CS::RHost, kNetwork},
      {"probe unanswered", [](SpecialPeerTest&) {}, CS::Dead, kOwn},
      {"probe unanswered, fresh handshake",
       [](SpecialPeerTest& t) { t.handshakes_["key-relay"] = kT0.Add(-std::chrono::seconds(10)); }, CS::Dead, kOwn},
      {"offline without a proxy",
       [](SpecialPeerTest& t) {
         t.proxy_running_ = false;
         // Without a proxy there is no probe to go by, so the 301 s old hub contact decides.
         t.relay_.ConnectedHub = kT0.Add(-std::chrono::seconds(301));
       },
       CS::Dead, kOwn},
      {"online without a proxy", [](SpecialPeerTest& t) { t.proxy_running_ = false; }, CS::RHost, kNetwork},
      {"takes no probes", [](SpecialPeerTest& t) { t.relay_.Capabilities.clear(); }, CS::RHost, kNetwork},
      {"another relay host carries the network",
       [](SpecialPeerTest& t) {
         t.proxy_running_ = false;
         // Just one relay host can carry the network. While another usable one is marked active,
         // this one keeps the state RHost but gets its own /32 alone.
         t.Put("acme.other", stores::PeerState{.ConnectMethod = CS::RHost, .IsActiveRelay = true});
       },
       CS::RHost, kOwn},
      {"the carrying relay host is gone",
       [](SpecialPeerTest& t) {
         t.proxy_running_ = false;
         // The active mark does not count when its holder is Dead, so the network moves here.
         t.Put("acme.other", stores::PeerState{.ConnectMethod = CS::Dead, .IsActiveRelay = true});
       },
       CS::RHost, kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting up again for each case puts back the dead path before the case makes its change.
    SetUp();
    c.setup(*this);
    ASSERT_TRUE(Handle(relay_));
    EXPECT_EQ(State("acme.relay").ConnectMethod, c.state);
    // Dead is the one outcome that clears IsAlive; a relay host without the network still counts
    // as alive.
    EXPECT_EQ(State("acme.relay").IsAlive, c.state != CS::Dead);
    // Only the configuration events are compared, since the cases differ in whether a probe comes
    // first.
    EXPECT_EQ(EventsStarting("config"), std::vector<std::string>{c.config});
  }
}

TEST_F(SpecialPeerTest, SkippedRelayHostIsUsedAgainOnceItAnswers) {
  // The fixture's default is an unanswered probe, so the first call takes the relay host out of
  // use.
  ASSERT_TRUE(Handle(relay_));
  EXPECT_EQ(State("acme.relay").ConnectMethod, CS::Dead);
  EXPECT_TRUE(Logged("relay - relay host did not answer its probe, not used for relaying until it answers"));
  ClearEvents();
  // Nothing but the probe result changes between the two calls, which shows that a stored Dead
  // does not keep the relay host out.
  probe_answered_ = true;
  probe_answer_ = {.guid = "guid-relay", .success = true, .initiator = true};
  ASSERT_TRUE(Handle(relay_));
  EXPECT_EQ(State("acme.relay").ConnectMethod, CS::RHost);
  EXPECT_EQ(EventsStarting("config"), std::vector<std::string>{"config relay 10.77.0.9/32,10.77.0.0/24"});
}

TEST_F(SpecialPeerTest, HubWithoutProbeSupportIsNotProbed) {
  // The proxy and the endpoint are still there, so the missing capability alone stops the probe.
  // The hub is configured as Direct all the same.
  hub_.Capabilities.clear();
  ASSERT_TRUE(Handle(hub_));
  EXPECT_TRUE(EventsStarting("probe").empty());
  EXPECT_EQ(State("acme.hub").ConnectMethod, CS::Direct);
}

TEST_F(SpecialPeerTest, AnsweredProbeResetsTheRollBackoff) {
  probe_answered_ = true;
  probe_answer_ = {.guid = "guid-hub", .rtt = std::chrono::milliseconds(12), .success = true, .initiator = true};
  // The first candidate is probed, not the address in endpoints_, which is only second in this
  // list.
  candidates_["guid-hub"] = {"198.51.100.2:40000", "198.51.100.1:51820"};
  ASSERT_TRUE(Handle(hub_));
  EXPECT_EQ(Events(), (std::vector<std::string>{"probe 198.51.100.2:40000", "roll-reset guid-hub",
                                                "config hub 10.77.0.1/32"}));
  EXPECT_TRUE(Logged("hub - hub probe: ok (rtt=12ms)"));
  // An answer from another node does not count for the hub.
  ClearEvents();
  // The probe still counts as answered, but the GUID does not match the hub's, so the roll backoff
  // is not reset.
  probe_answer_.guid = "guid-other";
  ASSERT_TRUE(Handle(hub_));
  EXPECT_TRUE(EventsStarting("roll").empty());
}

// What a timed-out hub probe leads to, by the conditions of the repair.
struct RepairCase {
  // An empty repair list means that the hub is configured right after the probe, with nothing done
  // to the socket.
  std::string name;
  std::function<void(SpecialPeerTest&)> setup;
  std::vector<std::string> repair;  // the events after the probe and before the apply
};

TEST_F(SpecialPeerTest, RepairRules) {
  const std::vector<std::string> kRePort = {"re-port",       "roll-record guid-hub", "probe 198.51.100.1:51820",
                                            "ping 10.77.0.20", "ping 10.77.0.9",       "ping 10.77.0.1"};
  // The ages are judged after the probe has timed out. A stall begun 84 s before the start is 89 s
  // old by then and too short, while one begun 85 s before reaches 90 s and is enough. A handshake
  // set to 115 s is 120 s old when judged and still prevents the repair; the default of 200 s
  // becomes 205 s and allows it.
  const std::vector<RepairCase> cases = {
      {"dead path re-ports", [](SpecialPeerTest&) {}, kRePort},
      {"two initiations", [](SpecialPeerTest& t) { t.stall_.inits = 2; }, {}},
      // The probe's 5 s wait comes on top of these.
      {"stall of 89 s", [](SpecialPeerTest& t) { t.stall_.since = kT0.Add(-std::chrono::seconds(84)); }, {}},
      {"stall of exactly 90 s", [](SpecialPeerTest& t) { t.stall_.since = kT0.Add(-std::chrono::seconds(85)); },
       kRePort},
      {"no stall start", [](SpecialPeerTest& t) { t.stall_.since = Time(); }, {}},
      {"signalling down", [](SpecialPeerTest& t) { t.link_.connected = false; }, {}},
      {"signalling up for 89 s", [](SpecialPeerTest& t) { t.link_.since = kT0.Add(-std::chrono::seconds(84)); }, {}},
      {"handshake 120 s old", [](SpecialPeerTest& t) { t.handshakes_["key-hub"] = kT0.Add(-std::chrono::seconds(115)); },
       {}},
      {"never a handshake", [](SpecialPeerTest& t) { t.handshakes_.erase("key-hub"); }, {}},
      {"fixed listen port rebinds", [](SpecialPeerTest& t) { t.cfg_.Wireguard.ListenPort = "51820"; }, {"rebind"}},
      {"listen port 0 re-ports", [](SpecialPeerTest& t) { t.cfg_.Wireguard.ListenPort = "0"; }, kRePort},
      {"relay host node rebinds", [](SpecialPeerTest& t) { t.cfg_.Wireguard.Self->RelayHost = true; }, {"rebind"}},
      {"second roll within 10 min",
       [](SpecialPeerTest& t) {
         // The roll is recorded before the clock moves. With the probe's wait it is 9 min 5 s old
         // when checked, still inside the 10 minutes.
         connproxy::RecordPortRoll("guid-hub");
         t.clock_->Advance(std::chrono::minutes(9));
         // Set again from the moved clock, so that the handshake keeps its age of 200 s.
         t.handshakes_["key-hub"] = Now().Add(-std::chrono::seconds(200));
       },
       {}},
      {"second roll after 10 min",
       [](SpecialPeerTest& t) {
         connproxy::RecordPortRoll("guid-hub");
         // Together with the probe's wait the last roll is now 10 min 5 s old, so the next one may
         // go ahead.
         t.clock_->Advance(std::chrono::minutes(10));
         t.handshakes_["key-hub"] = Now().Add(-std::chrono::seconds(200));
       },
       kRePort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    ASSERT_TRUE(Handle(hub_));
    auto events = Events();
    // The range compared below leaves out the first and the last event, so it needs at least two;
    // with fewer its iterators would cross.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "probe 198.51.100.1:51820");
    EXPECT_EQ(events.back(), "config hub 10.77.0.1/32");
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end() - 1), c.repair);
    EXPECT_EQ(State("acme.hub").ConnectMethod, CS::Direct) << "probes never change a hub's state";
    EXPECT_TRUE(Logged("hub - hub probe: timeout"));
    // Pairs with the SetUp at the top of the loop, so one case is closed before the next begins.
    TearDown();
  }
}

TEST_F(SpecialPeerTest, RepairLogLines) {
  ASSERT_TRUE(Handle(hub_));
  // Both ages include the 5 s spent on the probe: 100 s of stall become 1m45s and the 200 s old
  // handshake becomes 3m25s.
  EXPECT_TRUE(Logged("hub - dead path (3 initiations unanswered for 1m45s, LastHS 3m25s), re-ported public socket "
                     "to :40123 (roll 1 since healthy)"));
  // The three are the online peer, the relay host and the hub.
  EXPECT_TRUE(Logged("nudged 3 peers after port rebind"));
  // The roll is recorded: the next one within 10 minutes waits.
  ClearEvents();
  clock_->Advance(std::chrono::minutes(5));
  handshakes_["key-hub"] = Now().Add(-std::chrono::seconds(200));
  ASSERT_TRUE(Handle(hub_));
  EXPECT_TRUE(EventsStarting("re-port").empty());
  EXPECT_TRUE(Logged("hub - port roll in backoff (5m5s of 10m0s since last roll)"));

  // Two initiations are too few for a stall, so the log gives the unmet conditions and not the
  // backoff.
  stall_.inits = 2;
  ASSERT_TRUE(Handle(hub_));
  EXPECT_TRUE(Logged("hub - stall inits=2 since="));
  EXPECT_TRUE(Logged("signal=true: not re-porting"));

  // With a fixed port the socket is rebound, although the stall still has just two initiations and
  // the last roll is only minutes old: neither holds back a rebind to the same port.
  cfg_.Wireguard.ListenPort = "51820";
  // The earlier calls moved the clock, so the handshake is set again to give exactly 3m25s in the
  // log.
  handshakes_["key-hub"] = Now().Add(-std::chrono::seconds(200));
  ASSERT_TRUE(Handle(hub_));
  EXPECT_TRUE(Logged("hub - probe timeout + stale handshake (LastHS 3m25s), rebinding local socket (same port)"));
}

TEST_F(SpecialPeerTest, TimedOutRelayHostIsNotRepairedUnlessItIsAServer) {
  ASSERT_TRUE(Handle(relay_));
  // Not answering, it is skipped as a relay (its own address only).
  EXPECT_EQ(Events(), (std::vector<std::string>{"probe 198.51.100.9:51820", "config relay 10.77.0.9/32"}));
  EXPECT_TRUE(Logged("relay - relay probe: timeout"));
  ClearEvents();
  // As a server the same host gets the hub's repair, yet its state still follows the relay host
  // rule and stays Dead.
  relay_.NodeType = "Server";
  ASSERT_TRUE(Handle(relay_));
  EXPECT_EQ(EventsStarting("re-port"), std::vector<std::string>{"re-port"});
  EXPECT_EQ(State("acme.relay").ConnectMethod, CS::Dead);
}

TEST_F(SpecialPeerTest, NoEndpointNoProbe) {
  // Without an address there is nothing to probe, and without a timed-out probe there is no
  // repair, however old the handshake is.
  endpoints_.clear();
  ASSERT_TRUE(Handle(hub_));
  EXPECT_EQ(Events(), std::vector<std::string>{"config hub 10.77.0.1/32"});
}

}  // namespace
}  // namespace palvenor::connectivity
