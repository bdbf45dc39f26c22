/*
 * Moves peers between connection states by editing their records in the shared peer-state store.
 * Each transition passes the store a lambda that looks up, decides and writes in one call, so a
 * decision cannot rest on a record that has changed since. A connection test spans two calls:
 * Current hands out a copy, and RecordTestResult later compares the state the test began with to
 * the one now stored before it writes. DirectCheckFailed and DirectCheckNext form the back-off,
 * where a zero DirectCheckNext means no wait.
 */
#include "intern/stores/connection_state.h"

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::stores {
namespace {

constexpr std::string_view kArea = "conn";

// Unknown and RHost belong to neither group, so a test that ends in one of them is recorded even
// when another writer has promoted the peer meanwhile.
bool IsDirectOrLocal(ConnectionState s) { return s == ConnectionState::Direct || s == ConnectionState::Local; }
bool IsRelayedOrDead(ConnectionState s) { return s == ConnectionState::Relayed || s == ConnectionState::Dead; }

// A clock reading as 24-hour hours and minutes ("09:05").
std::string ClockText(Time t) {
  auto f = t.Fields();
  return fmt::format("{:02}:{:02}", f.hour, f.minute);
}

// The record a node without a stored one starts from.
PeerState Fresh(const std::string& node_id, const std::string& guid, Time now) {
  PeerState s;
  s.NodeID = node_id;
  s.GUID = guid;
  s.FirstSync = now;
  return s;
}

}  // namespace

// The fresh record is only returned, not stored, so asking about an unknown peer leaves the map as
// it was.
PeerState ConnectionStateMachine::Current(const std::string& node_id, const std::string& guid) const {
  return store_.Read([&](const PeerStateMap& peers) {
    auto it = peers.find(node_id);
    return it != peers.end() ? it->second : Fresh(node_id, guid, Now());
  });
}

ConnectionState ConnectionStateMachine::CommitTested(const std::string& node_id, std::string_view test_type) {
  const ConnectionState state = test_type == "local" ? ConnectionState::Local : ConnectionState::Direct;
  store_.Update([&](PeerStateMap& peers) {
    // The lookup creates a missing record, which is why the node id is written each time.
    PeerState& rec = peers[node_id];
    rec.NodeID = node_id;
    rec.ConnectMethod = state;
    rec.DirectCheckFailed = 0;
    rec.DirectCheckNext = Time();
    rec.LastContact = Now();
  });
  return state;
}

ConnectionState ConnectionStateMachine::ResetToUnknown(const std::string& node_id) {
  return store_.Update([&](PeerStateMap& peers) {
    PeerState& rec = peers[node_id];
    // Read before the overwrite below; for a record the lookup has just made, this is the default
    // state.
    const ConnectionState previous = rec.ConnectMethod;
    rec.NodeID = node_id;
    rec.ConnectMethod = ConnectionState::Unknown;
    rec.DirectCheckFailed = 0;
    rec.DirectCheckNext = Time();
    return previous;
  });
}

PeerState ConnectionStateMachine::ExpireTestMode(const std::string& node_id) {
  return store_.Update([&](PeerStateMap& peers) {
    PeerState& rec = peers[node_id];
    rec.NodeID = node_id;
    rec.ConnectMethod = ConnectionState::Relayed;
    rec.SetDirectCheck(false);
    return rec;
  });
}

bool ConnectionStateMachine::ClearDirectCheckWait(const std::string& node_id) {
  return store_.Update([&](PeerStateMap& peers) {
    auto it = peers.find(node_id);
    // The failure count is left alone, so a peer with 3 failures and 10 minutes to wait ends with
    // 3 failures and no wait.
    if (it == peers.end() || it->second.DirectCheckNext.IsZero()) return false;
    it->second.DirectCheckNext = Time();
    return true;
  });
}

std::optional<int> ConnectionStateMachine::ResetBackoff(const std::string& node_id) {
  return store_.Update([&](PeerStateMap& peers) -> std::optional<int> {
    auto it = peers.find(node_id);
    // Both parts must be clear for there to be nothing to reset. A peer new on the relay has 0
    // failures but a 60-second wait, so it is reset and 0 is returned, which callers must tell
    // apart from nullopt.
    if (it == peers.end() || (it->second.DirectCheckFailed <= 0 && it->second.DirectCheckNext.IsZero())) {
      return std::nullopt;
    }
    const int failed = it->second.DirectCheckFailed;
    it->second.DirectCheckFailed = 0;
    it->second.DirectCheckNext = Time();
    return failed;
  });
}

int ConnectionStateMachine::ResetBackoffWhere(const std::function<bool(const std::string& node_id)>& match) {
  return store_.Update([&](PeerStateMap& peers) {
    int count = 0;
    for (auto& [node_id, rec] : peers) {
      // The emptiness check comes first because calling an empty std::function throws. The
      // predicate runs inside the store's update, so it must not call back into the store.
      if (match && !match(node_id)) continue;
      rec.DirectCheckFailed = 0;
      rec.DirectCheckNext = Time();
      // Counts matching records, including those whose back-off was already clear.
      ++count;
    }
    return count;
  });
}

std::vector<std::string> ConnectionStateMachine::RetestRelayed(std::span<const std::string> node_ids) {
  return store_.Update([&](PeerStateMap& peers) {
    const Time now = Now();
    std::vector<std::string> changed;
    for (const auto& id : node_ids) {
      auto it = peers.find(id);
      if (it == peers.end() || it->second.ConnectMethod != ConnectionState::Relayed) continue;
      it->second.DirectCheckNext = now;
      it->second.DirectCheckFailed = 0;
      // The method stays Relayed, so an id listed twice in node_ids is also reported twice.
      changed.push_back(id);
    }
    return changed;
  });
}

void ConnectionStateMachine::RestartAll() {
  store_.Update([](PeerStateMap& peers) {
    const Time now = Now();
    for (auto& [id, rec] : peers) {
      rec.FirstSync = now;
      // The count is set to 1 whatever it was, while ConnectMethod is not touched.
      rec.DirectCheckFailed = 1;
      rec.DirectCheckNext = Time();
    }
  });
}

bool ConnectionStateMachine::RecordContact(const std::string& node_id) {
  bool found = false;
  store_.Update([&](PeerStateMap& peers) {
    auto it = peers.find(node_id);
    if (it == peers.end()) return;
    it->second.LastContact = Now();
    found = true;
  });
  return found;
}

void ConnectionStateMachine::RecordTunnelDown(const std::string& node_id) {
  store_.Change([&](PeerStateMap& peers) {
    auto [it, added] = peers.try_emplace(node_id);
    PeerState& rec = it->second;
    // Returning false tells the store that nothing changed. That holds only for a record that was
    // there before, has its node id and is already marked down; one just added must be reported as
    // a change.
    if (!added && rec.NodeID == node_id && !rec.IsAliveWG) return false;
    rec.NodeID = node_id;
    rec.IsAliveWG = false;
    return true;
  });
}

bool ConnectionStateMachine::RecordLearnedEndpoint(const std::string& node_id, const std::string& guid,
                                                   std::string_view endpoint, std::string_view answer_endpoint) {
  return store_.Change([&](PeerStateMap& peers) {
    auto it = peers.find(node_id);
    if (it == peers.end()) it = peers.emplace(node_id, Fresh(node_id, guid, Now())).first;
    PeerState& rec = it->second;
    // Both values are compared, so the same endpoint learned over a different answer endpoint
    // still counts as a change.
    if (rec.LearnedEndpoint == endpoint && rec.LearnedOver == answer_endpoint) return false;
    rec.LearnedEndpoint = std::string(endpoint);
    rec.LearnedOver = std::string(answer_endpoint);
    return true;
  });
}

void ConnectionStateMachine::SetState(const std::string& node_id, ConnectionState state, bool alive) {
  store_.Update([&](PeerStateMap& peers) {
    const Time now = Now();
    auto it = peers.find(node_id);
    // An existing record keeps its GUID, FirstSync and back-off; only the three fields below
    // change.
    if (it != peers.end()) {
      it->second.ConnectMethod = state;
      it->second.IsAlive = alive;
      it->second.LastContact = now;
      return;
    }
    PeerState s;
    s.NodeID = node_id;
    s.ConnectMethod = state;
    s.IsAlive = alive;
    s.FirstSync = now;
    s.LastContact = now;
    peers[node_id] = std::move(s);
  });
}

void ConnectionStateMachine::RecordRelayHostMode(const std::string& node_id, const std::string& guid,
                                                 ConnectionState next) {
  store_.Update([&](PeerStateMap& peers) {
    const Time at = Now();
    auto it = peers.find(node_id);
    PeerState rec = it != peers.end() ? it->second : Fresh(node_id, guid, at);
    rec.ConnectMethod = next;
    rec.IsAlive = next != ConnectionState::Dead;
    // A dead peer keeps the time of its last real contact, as in RecordTestResult.
    if (rec.IsAlive) rec.LastContact = at;
    rec.NodeID = node_id;
    peers[node_id] = std::move(rec);
  });
}

// Merges a finished test into the record as it is now, not as it was when the test began. The
// lambda sets roll by reference, and the caller applies it after the update has ended.
PortRollAction ConnectionStateMachine::RecordTestResult(const TestedState& t) {
  const ConnectionState prev = t.prev;
  const ConnectionState next = t.next;
  PortRollAction roll = PortRollAction::kNone;
  store_.Update([&](PeerStateMap& peers) {
    const Time now = Now();
    auto it = peers.find(t.node_id);
    // Works on a copy that is stored at the end, so both branches below share one write and a
    // missing peer gets a fresh record.
    PeerState rec = it != peers.end() ? it->second : Fresh(t.node_id, t.guid, now);
    const ConnectionState current = rec.ConnectMethod;
    // With prev Relayed, current Direct and next Relayed, the stored Direct wins. With prev and
    // current both Direct, nobody interfered, so the downgrade to Relayed or Dead is recorded.
    if (IsDirectOrLocal(current) && current != prev && IsRelayedOrDead(next)) {
      // Another writer promoted the peer while this test ran; its result
      // is newer than ours.
      logging::Debugf(kArea, "{} - keeping signal-promoted {} (test got {})", t.name, current, next);
      rec.LastContact = now;
      rec.IsAlive = true;
    } else {
      rec.ConnectMethod = next;
      rec.IsAlive = next != ConnectionState::Dead;
      // A dead peer is not in contact: its last contact stays when it was,
      // so that the offline alert and the status see it.
      if (rec.IsAlive) rec.LastContact = now;
      // Only these five history fields come from the test's own copy. The back-off is taken from
      // the stored record, so a reset made during the test survives.
      rec.ConnectMethodPrev = t.working.ConnectMethodPrev;
      rec.StateChangedAt = t.working.StateChangedAt;
      rec.SessionStart = t.working.SessionStart;
      rec.FirstRelayAt = t.working.FirstRelayAt;
      rec.FirstDirectAt = t.working.FirstDirectAt;
      switch (next) {
        case ConnectionState::Relayed:
          // This case must be tested before the last branch, which would replace the check already
          // scheduled with a new 60-second delay.
          if (prev != ConnectionState::Relayed && current == ConnectionState::Relayed) {
            // Another test (one that signalling started) put the peer on
            // the relay while this one ran and scheduled its direct check;
            // a back-off reset since then (a peer update) is newer than
            // this test's start and must not be undone by it.
            logging::Tracef(kArea, "{} - relayed meanwhile by another test, keeping its next check", t.name);
          } else if (prev == ConnectionState::Relayed) {
            // A result that arrives while the wait still runs is not counted as a failed direct
            // check: with the next check at 10:05 and a result at 10:00, count and wait stay. The
            // break leaves only the switch, so the record is still stored.
            const bool due = rec.DirectCheckNext.IsZero() || now.After(rec.DirectCheckNext);
            if (!due) break;
            if (t.direct_passed) {
              // The direct test passed but applying Direct failed: try
              // again next pass.
              rec.DirectCheckFailed = 0;
              rec.DirectCheckNext = Time();
            } else if (t.has_probe) {
              rec.SetDirectCheckProbe(false);
              logging::Tracef(kArea, "{} - probe direct test failed (attempt {}), next check at {}", t.name,
                              rec.DirectCheckFailed, ClockText(rec.DirectCheckNext));
            } else {
              rec.SetDirectCheck(false);
              logging::Tracef(kArea, "{} - direct test failed (attempt {}), next check at {}", t.name,
                              rec.DirectCheckFailed, ClockText(rec.DirectCheckNext));
            }
          } else {
            // First arrival on the relay: a result recorded at 09:04:30 puts the first direct
            // check at 09:05:30, logged as "09:05".
            rec.DirectCheckFailed = 0;
            rec.DirectCheckNext = now.Add(kFirstDirectCheckDelay);
            logging::Tracef(kArea, "{} - new relay, first direct check at {}", t.name,
                            ClockText(rec.DirectCheckNext));
          }
          break;
        case ConnectionState::Direct:
          rec.DirectCheckFailed = 0;
          rec.DirectCheckNext = Time();
          roll = PortRollAction::kReset;
          break;
        case ConnectionState::Local:
          roll = PortRollAction::kReset;
          break;
        case ConnectionState::Dead:
          roll = PortRollAction::kDisarm;
          break;
        default:
          break;
      }
    }
    rec.NodeID = t.node_id;
    peers[t.node_id] = std::move(rec);
  });
  return roll;
}

void ConnectionStateMachine::MarkActiveRelays(std::span<const RelayMark> marks) {
  // Worked out over all marks first, because a standby may be listed before the relay that took
  // the network. If b is neither active nor written and a is both, b loses its mark wherever it
  // stands in the list. A relay chosen but not written keeps its mark unless another one took the
  // network.
  bool network_moved = false;
  for (const auto& m : marks) network_moved = network_moved || (m.active && m.written);
  store_.Update([&](PeerStateMap& peers) {
    for (const auto& m : marks) {
      auto it = peers.find(m.node_id);
      if (it == peers.end()) continue;
      if (m.active && m.written) {
        it->second.IsActiveRelay = true;
      } else if (network_moved || m.written) {
        it->second.IsActiveRelay = false;
      }
    }
  });
}

bool ConnectionStateMachine::AnotherRelayCarries(const std::string& node_id) const {
  return store_.Read([&](const PeerStateMap& peers) {
    for (const auto& [id, rec] : peers) {
      // A host marked active that has since left RHost, for example to Dead, does not count as
      // carrying the network.
      if (id != node_id && rec.IsActiveRelay && rec.ConnectMethod == ConnectionState::RHost) return true;
    }
    return false;
  });
}

}  // namespace palvenor::stores
