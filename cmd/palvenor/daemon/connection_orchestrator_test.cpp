// The peer connection state machine on a FakeClock with recording fakes.
#include "cmd/palvenor/daemon/connection_orchestrator.h"

#include "cmd/palvenor/daemon/orchestrator_test_support.h"

namespace palvenor::daemon {
namespace {

using stores::ConnectionState;
using CS = stores::ConnectionState;
using testing::kT0;

// Each constant sets at most one way of reaching the peer. kDead leaves every flag false, which
// the table reads as a test that found no path.
constexpr TestResult kLocal{.local = true};
constexpr TestResult kDirect{.direct = true};
constexpr TestResult kRelay{.relay = true};
constexpr TestResult kDead{};

class StateMachineTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    // Each identifier turns up in a different check: NodeID keys the stored state, Name the test
    // results and apply failures, GUID the roll events, PublicKey the device map and SecureIP the
    // ping.
    peer_ = {.NodeID = "acme.web", .Name = "web", .GUID = "guid-web", .PublicKey = "key-web", .SecureIP = "10.77.0.5"};
    // The device holds the peer with its /32, so an unchanged direct state
    // is not re-applied.
    device_["key-web"] = wireguard::DevicePeer{.allowed_ips = {*IPPrefix::Parse("10.77.0.5/32")}};
  }
  // A stored record in state s, with a back-off that is due and an old
  // last contact.
  void Start(ConnectionState s) {
    // The values are chosen so that a change shows. A failure count of 3 tells kept (3) from
    // cleared (0) and counted up (4), and a next check one second before kT0 differs from both
    // zero and any new back-off. StateChangedAt stays zero, so a later value proves that this run
    // recorded a transition.
    stores::PeerState st;
    st.ConnectMethod = s;
    st.IsAlive = s != CS::Dead;
    st.DirectCheckFailed = 3;
    st.DirectCheckNext = kT0.Add(-std::chrono::seconds(1));
    st.LastContact = kT0.Add(-std::chrono::hours(1));
    st.FirstSync = kT0.Add(-std::chrono::hours(2));
    Put(peer_.NodeID, st);
  }
  // Builds a new orchestrator for each run, so what one step leaves for the next must pass through
  // the fixture's stored state, not through the object.
  void Run(TestResult r) {
    results_[peer_.Name] = r;
    ConnectionOrchestrator(Deps()).TestPeerConnection(peer_);
  }

  models::Peer peer_;
};

// The expected DirectCheckNext: cleared, left at kT0 - 1s, kT0 + 60s, or the back-off that goes
// with a fourth failure, 10min - 15s = 9min 45s after kT0.
enum class Next { Zero, Kept, Plus60, Legacy4 };
// The expected port-roll event for the peer's GUID; None means that no roll event at all may
// appear.
enum class Roll { None, Reset, Disarm };

struct Row {
  CS prev;
  TestResult result;
  // False puts the peer's name in apply_fails_, so the test result stands but the change to the
  // device fails.
  bool apply_ok;
  CS state;
  // The count after the run, starting from 3.
  int failed;
  Next next;
  Roll roll;
  int pings;
  // Counts attempts, so a failing apply still counts as 1.
  int applies;
};

TEST_F(StateMachineTest, TransitionTable) {
  // When applying fails, the bookkeeping follows the state that is kept, not the one that was
  // tried. Direct with a relay result and a failed apply stays Direct with count 0, a zero next
  // check and a roll reset. Relayed with a local result and a failed apply goes from 3 to 4 and
  // gets the longer back-off, as an unchanged relay does.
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
    // All rows share one fixture, so events and failures left from the row before would spoil the
    // exact counts below.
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
    // Compares the whole list, so a missing, doubled or unexpected roll event fails the row.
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
    // Unknown with a direct result and a failed apply stays Unknown, yet StateChangedAt becomes
    // kT0 and ConnectMethodPrev is Unknown.
    if (attempted != row.prev) {
      EXPECT_EQ(st.StateChangedAt, kT0);
      EXPECT_EQ(st.ConnectMethodPrev, row.prev);
    } else {
      EXPECT_TRUE(st.StateChangedAt.IsZero());
    }
  }
}

}  // namespace
}  // namespace palvenor::daemon
