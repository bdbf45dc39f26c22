/*
 * Drives ConnectionStateMachine against real PeerStateManager objects and reads the records back
 * through the store to see what each transition changed and what it left alone. The time-dependent
 * tests use a clock fixture that moves only when a test advances it, so times are compared
 * exactly. Most records start from Seasoned, whose non-default values tell a cleared field from an
 * untouched one. The cases also check what happens to peers without a record, since some
 * transitions create one and others must not.
 */
#include "intern/stores/connection_state.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intern/stores/test_support.h"

namespace palvenor::stores {
namespace {

using namespace std::chrono_literals;

// A record with a back-off in progress, an old contact and a history.
PeerState Seasoned(ConnectionState method, Time now) {
  // Contact, first sync and next check lie at different distances from now, so a transition that
  // writes the wrong time shows up.
  PeerState s;
  s.NodeID = "n1";
  s.GUID = "g1";
  s.ConnectMethod = method;
  s.DirectCheckFailed = 3;
  s.DirectCheckNext = now.Add(10min);
  s.LastContact = now.Add(-1h);
  s.FirstSync = now.Add(-2h);
  return s;
}

TEST(ConnectionStateMachine, TransitionsTable) {
  testing::ClockFixture clock;
  // The expected times below are offsets from this reading, which the machine sees as well because
  // the clock stands still.
  const Time now = clock.now();
  struct Case {
    std::string name;
    bool stored;  // a record exists before
    std::function<void(ConnectionStateMachine&)> act;
    bool record_after;  // a record exists after
    ConnectionState method;
    int failed;
    Time next;
    Time contact;
  };
  // Stored cases start Relayed with 3 failures, a 10-minute wait and contact an hour ago. A
  // contact of now therefore means the transition counts as contact, and now minus an hour means
  // it must not. When a test mode expires, the count goes from 3 to 4 and the next check falls 9
  // minutes 45 seconds from now.
  const Case cases[] = {
      {"commit local", true, [](auto& m) { EXPECT_EQ(m.CommitTested("n1", "local"), ConnectionState::Local); },
       true, ConnectionState::Local, 0, Time(), now},
      {"commit direct creates", false,
       [](auto& m) { EXPECT_EQ(m.CommitTested("n1", "direct"), ConnectionState::Direct); }, true,
       ConnectionState::Direct, 0, Time(), now},
      {"reset to unknown", true,
       [](auto& m) { EXPECT_EQ(m.ResetToUnknown("n1"), ConnectionState::Relayed); }, true,
       ConnectionState::Unknown, 0, Time(), now.Add(-1h)},
      {"test mode expired", true,
       [](auto& m) { EXPECT_EQ(m.ExpireTestMode("n1").DirectCheckFailed, 4); }, true,
       ConnectionState::Relayed, 4, now.Add(10min - 15s), now.Add(-1h)},
      {"contact on a record", true, [](auto& m) { m.RecordContact("n1"); }, true, ConnectionState::Relayed, 3,
       now.Add(10min), now},
      {"contact creates nothing", false, [](auto& m) { m.RecordContact("n1"); }, false, ConnectionState::Unknown, 0,
       Time(), Time()},
      {"hub dead keeps history", true, [](auto& m) { m.SetState("n1", ConnectionState::Dead, false); }, true,
       ConnectionState::Dead, 3, now.Add(10min), now},
      {"probe asked: wait cleared, failures kept", true,
       [](auto& m) { EXPECT_TRUE(m.ClearDirectCheckWait("n1")); }, true, ConnectionState::Relayed, 3, Time(),
       now.Add(-1h)},
      {"probe asked: no record, nothing made", false,
       [](auto& m) { EXPECT_FALSE(m.ClearDirectCheckWait("n1")); }, false, ConnectionState::Unknown, 0, Time(),
       Time()},
      {"back-off reset", true, [](auto& m) { EXPECT_EQ(m.ResetBackoff("n1"), std::optional<int>(3)); }, true,
       ConnectionState::Relayed, 0, Time(), now.Add(-1h)},
      {"back-off reset: no record, nothing made", false,
       [](auto& m) { EXPECT_EQ(m.ResetBackoff("n1"), std::nullopt); }, false, ConnectionState::Unknown, 0, Time(),
       Time()},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, because all of them use the id n1 and would otherwise inherit
    // the record of the case before.
    PeerStateManager store("");
    if (c.stored) store.UpdatePeerState("n1", Seasoned(ConnectionState::Relayed, now));
    ConnectionStateMachine machine(store);
    c.act(machine);
    auto [rec, found] = store.GetPeerState("n1");
    ASSERT_EQ(found, c.record_after) << c.name;
    // Where no record may exist, the presence check is the whole test; the method, count and times
    // in those rows only fill the columns.
    if (!found) continue;
    EXPECT_EQ(rec.NodeID, "n1") << c.name;
    EXPECT_EQ(rec.ConnectMethod, c.method) << c.name;
    EXPECT_EQ(rec.DirectCheckFailed, c.failed) << c.name;
    EXPECT_EQ(rec.DirectCheckNext, c.next) << c.name;
    EXPECT_EQ(rec.LastContact, c.contact) << c.name;
  }
}

TEST(ConnectionStateMachine, BackoffOfManyRecords) {
  testing::ClockFixture clock;
  const Time now = clock.now();
  PeerStateManager store("");
  for (const char* id : {"n1", "n2", "n3"}) {
    PeerState s = Seasoned(ConnectionState::Relayed, now);
    s.NodeID = id;
    store.UpdatePeerState(id, s);
  }
  ConnectionStateMachine machine(store);
  // Nothing to reset a second time on the same record.
  EXPECT_TRUE(machine.ResetBackoff("n3"));
  // The first reset cleared both the count and the wait, so the second finds nothing to do. For
  // the same reason there is no wait left to clear on the next line.
  EXPECT_EQ(machine.ResetBackoff("n3"), std::nullopt);
  EXPECT_FALSE(machine.ClearDirectCheckWait("n3"));

  EXPECT_EQ(machine.ResetBackoffWhere([](const std::string& id) { return id == "n2"; }), 1);
  // n1 did not match the predicate and keeps its 3 failures.
  EXPECT_EQ(store.GetPeerState("n1").first.DirectCheckFailed, 3);
  EXPECT_EQ(store.GetPeerState("n2").first.DirectCheckFailed, 0);
  EXPECT_EQ(store.GetPeerState("n2").first.DirectCheckNext, Time());
  // n2 and n3 are already clear here, so the 3 shows that matches are counted, not changes.
  EXPECT_EQ(machine.ResetBackoffWhere({}), 3) << "an empty match takes every record";

  // Moves the clock so that the new FirstSync differs from any time written before.
  clock.clock().Advance(5min);
  machine.RestartAll();
  for (const char* id : {"n1", "n2", "n3"}) {
    auto [rec, found] = store.GetPeerState(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(rec.FirstSync, now.Add(5min)) << id;
    // The reset above brought the counts to 0, so a 1 can only come from the restart.
    EXPECT_EQ(rec.DirectCheckFailed, 1) << id;
    EXPECT_EQ(rec.DirectCheckNext, Time()) << id;
    EXPECT_EQ(rec.ConnectMethod, ConnectionState::Relayed) << id << ": the method is left alone";
  }
}

TEST(ConnectionStateMachine, RetestRelayedTakesRelayedRecordsInTheGivenOrder) {
  testing::ClockFixture clock;
  const Time now = clock.now();
  PeerStateManager store("");
  // A Direct record between two Relayed ones shows that the selection goes by state.
  const std::pair<const char*, ConnectionState> records[] = {
      {"n1", ConnectionState::Relayed}, {"n2", ConnectionState::Direct}, {"n3", ConnectionState::Relayed}};
  for (const auto& [id, method] : records) {
    PeerState s = Seasoned(method, now);
    s.NodeID = id;
    store.UpdatePeerState(id, s);
  }
  ConnectionStateMachine machine(store);
  // After this minute, a check due now can be told from the time the records were made.
  clock.clock().Advance(1min);
  // The list runs against the order of the ids and includes a Direct peer and one without a
  // record. The result n3, n1 shows that the skipped ids leave no gap and that the caller's order
  // is kept.
  const std::vector<std::string> asked = {"n3", "n2", "n9", "n1"};
  EXPECT_EQ(machine.RetestRelayed(asked), (std::vector<std::string>{"n3", "n1"}));
  for (const char* id : {"n1", "n3"}) {
    auto [rec, found] = store.GetPeerState(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(rec.DirectCheckNext, now.Add(1min)) << id;
    EXPECT_EQ(rec.DirectCheckFailed, 0) << id;
    EXPECT_EQ(rec.ConnectMethod, ConnectionState::Relayed) << id;
  }
  auto [direct, found] = store.GetPeerState("n2");
  ASSERT_TRUE(found);
  EXPECT_EQ(direct.DirectCheckFailed, 3) << "a direct peer is left alone";
  EXPECT_EQ(direct.DirectCheckNext, now.Add(10min));
  EXPECT_FALSE(store.GetPeerState("n9").second) << "no record is made";
  EXPECT_TRUE(machine.RetestRelayed({}).empty());
}

TEST(ConnectionStateMachine, TestResultKeepsSignalPromotion) {
  testing::ClockFixture clock;
  PeerStateManager store("");
  ConnectionStateMachine machine(store);
  // The test began on the relay; signalling committed Direct meanwhile.
  PeerState working = machine.Current("n1", "g1");
  // No record is stored yet, so Current returned a fresh one stamped with the clock.
  EXPECT_EQ(working.FirstSync, clock.now());
  (void)machine.CommitTested("n1", "direct");
  // These 5 seconds separate the contact time written by the test result from the one CommitTested
  // wrote.
  clock.clock().Advance(5s);
  // The test reports Relayed before and after, but the store now says Direct. Since that differs
  // from prev and the result is a downgrade, Direct is kept and only contact and liveness are
  // updated.
  auto roll = machine.RecordTestResult({.node_id = "n1", .guid = "g1", .name = "one",
                                        .prev = ConnectionState::Relayed, .next = ConnectionState::Relayed,
                                        .working = working});
  EXPECT_EQ(roll, PortRollAction::kNone);
  auto rec = store.GetPeerState("n1").first;
  EXPECT_EQ(rec.ConnectMethod, ConnectionState::Direct);
  EXPECT_EQ(rec.LastContact, clock.now());
  EXPECT_TRUE(rec.IsAlive);

  // A plain result is recorded, with what the re-port table must do.
  struct Case {
    ConnectionState next;
    PortRollAction roll;
    bool alive;
  };
  // The order of these cases matters, because each leaves its state in the store for the next.
  // Dead follows Direct, which equals the prev passed in, so it is recorded. Straight after Local
  // it would look like a downgrade of a peer promoted during the test, and Local would be kept.
  for (const auto& c : {Case{ConnectionState::Local, PortRollAction::kReset, true},
                        Case{ConnectionState::Direct, PortRollAction::kReset, true},
                        Case{ConnectionState::Dead, PortRollAction::kDisarm, false}}) {
    EXPECT_EQ(machine.RecordTestResult({.node_id = "n1", .prev = ConnectionState::Direct, .next = c.next,
                                        .working = machine.Current("n1", "")}),
              c.roll);
    rec = store.GetPeerState("n1").first;
    EXPECT_EQ(rec.ConnectMethod, c.next);
    EXPECT_EQ(rec.IsAlive, c.alive);
  }
}

TEST(ConnectionStateMachine, ActiveRelayMarks) {
  struct Case {
    std::string name;
    std::vector<RelayMark> marks;
    bool a_active, b_active;  // after, both starting active
  };
  // In the first case a is active and written, so the network moved and b loses its mark though it
  // was not written itself. In the second nothing was written, so both marks stay. In the third
  // only the standby b was written, which clears b and leaves a alone.
  const Case cases[] = {
      {"network moved to a", {{"a", true, true}, {"b", false, false}}, true, false},
      {"nothing written", {{"a", true, false}, {"b", false, false}}, true, true},
      {"standby narrowed", {{"a", true, false}, {"b", false, true}}, true, false},
  };
  for (const auto& c : cases) {
    PeerStateManager store("");
    store.UpdatePeerState("a", PeerState{.IsActiveRelay = true});
    store.UpdatePeerState("b", PeerState{.IsActiveRelay = true});
    ConnectionStateMachine machine(store);
    std::vector<RelayMark> marks = c.marks;
    // This mark would clear the flag if the record existed. It is not active, so it does not count
    // as the network moving and leaves the expected results of the cases alone.
    marks.push_back({"missing", false, true});
    machine.MarkActiveRelays(marks);
    EXPECT_EQ(store.GetPeerState("a").first.IsActiveRelay, c.a_active) << c.name;
    EXPECT_EQ(store.GetPeerState("b").first.IsActiveRelay, c.b_active) << c.name;
    EXPECT_FALSE(store.GetPeerState("missing").second) << c.name;
  }
}

// A signalled endpoint is a fact of the record: kept with the answer's
// endpoint it replaced, written only when it changes, on a fresh record
// when the peer had none.
TEST(ConnectionStateMachine, LearnedEndpoint) {
  testing::ClockFixture clock;
  PeerStateManager store("");
  store.UpdatePeerState("n1", Seasoned(ConnectionState::Relayed, clock.now()));
  ConnectionStateMachine machine(store);

  EXPECT_TRUE(machine.RecordLearnedEndpoint("n1", "g1", "203.0.113.5:40000", "198.51.100.5:51820"));
  auto [rec, found] = store.GetPeerState("n1");
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.LearnedEndpoint, "203.0.113.5:40000");
  EXPECT_EQ(rec.LearnedOver, "198.51.100.5:51820");
  EXPECT_EQ(rec.ConnectMethod, ConnectionState::Relayed) << "nothing else changes";
  EXPECT_EQ(rec.DirectCheckFailed, 3);

  // Both values equal the stored ones, so the call reports no change.
  EXPECT_FALSE(machine.RecordLearnedEndpoint("n1", "g1", "203.0.113.5:40000", "198.51.100.5:51820"))
      << "the same fact again changes nothing";
  EXPECT_TRUE(machine.RecordLearnedEndpoint("n1", "g1", "203.0.113.5:40000", "198.51.100.6:51820"))
      << "a new answer endpoint under it is a change";

  // n2 has no record, so one is made with the guid given here, the current time as first sync and
  // the default state.
  EXPECT_TRUE(machine.RecordLearnedEndpoint("n2", "g2", "203.0.113.6:1", ""));
  auto [fresh, made] = store.GetPeerState("n2");
  ASSERT_TRUE(made);
  EXPECT_EQ(fresh.GUID, "g2");
  EXPECT_EQ(fresh.FirstSync, clock.now());
  EXPECT_EQ(fresh.ConnectMethod, ConnectionState::Unknown);
  EXPECT_EQ(fresh.LearnedEndpoint, "203.0.113.6:1");
}

TEST(ConnectionStateMachine, TunnelDownClearsOnlyIsAliveWG) {
  testing::ClockFixture clock;
  PeerStateManager store("");
  PeerState alive = Seasoned(ConnectionState::Direct, clock.now());
  alive.IsAliveWG = true;
  store.UpdatePeerState("n1", alive);
  ConnectionStateMachine machine(store);
  machine.RecordTunnelDown("n1");
  // The expected record is a full copy with one field changed, so the comparison fails if the
  // transition touches anything else.
  PeerState want = alive;
  want.IsAliveWG = false;
  EXPECT_EQ(store.GetPeerState("n1").first, want);
  // Without a record, the call makes one that carries the node id.
  machine.RecordTunnelDown("n2");
  auto [made, found] = store.GetPeerState("n2");
  ASSERT_TRUE(found);
  EXPECT_EQ(made.NodeID, "n2");
  EXPECT_FALSE(made.IsAliveWG);
}

// The learned endpoint survives the file, and a record without one writes
// neither key.
TEST(ConnectionStateMachine, LearnedEndpointInTheRecordsJson) {
  PeerState rec;
  rec.NodeID = "n1";
  // Both keys must be absent, not merely empty, while nothing has been learned.
  EXPECT_FALSE(ToJson(rec).contains("LearnedEndpoint"));
  EXPECT_FALSE(ToJson(rec).contains("LearnedOver"));
  rec.LearnedEndpoint = "203.0.113.5:40000";
  rec.LearnedOver = "198.51.100.5:51820";
  PeerState back;
  ASSERT_TRUE(FromJson(ToJson(rec), back));
  // Compares whole records, so the fields left at their defaults must survive the round trip as
  // well.
  EXPECT_EQ(back, rec);
}

}  // namespace
}  // namespace palvenor::stores
