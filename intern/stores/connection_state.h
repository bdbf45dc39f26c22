// The one writer of a peer's connection state: how it is reached
// (ConnectMethod), whether it carries the network as the active relay host,
// and when it was last in contact. The connection check, the signalling
// handlers, the host API and the daemon's tunnel-ping and test-mode code ask
// a ConnectionStateMachine for a transition instead of writing the
// peer-state store themselves; every transition is one read-modify-write
// under the store's write lock.
//
// The machine never saves the store: callers save when they did before, so
// the file is written as often as it was.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/time.h"
#include "intern/stores/peer_state.h"

namespace palvenor::stores {

// A relayed peer's first direct attempt comes this long after it went to
// the relay.
inline constexpr Duration kFirstDirectCheckDelay = std::chrono::seconds(60);

// What the connection check found for one regular peer, and the record it
// started from (the timing history fields of working are kept).
struct TestedState {
  std::string node_id;
  std::string guid;
  std::string name;  // for the log lines
  bool has_probe = false;
  ConnectionState prev = ConnectionState::Unknown;  // the state before the test
  ConnectionState next = ConnectionState::Unknown;  // the state applied (prev when applying failed)
  bool direct_passed = false;                       // the direct test passed
  PeerState working;
};

// What the re-port back-off table must do after a recorded test.
enum class PortRollAction { kNone, kReset, kDisarm };

// One relay host's part in the relay allowed-IPs write.
struct RelayMark {
  std::string node_id;
  bool active = false;   // chosen to carry the network
  bool written = false;  // its allowed IPs were written
};

class ConnectionStateMachine {
 public:
  explicit ConnectionStateMachine(PeerStateManager& store) : store_(store) {}

  // A copy of the record, or a fresh one (node id, guid, FirstSync now)
  // when the store has none.
  PeerState Current(const std::string& node_id, const std::string& guid) const;

  // A two-sided test succeeded: Local for test type "local", else Direct;
  // the direct-check back-off restarts and the peer is in contact now.
  ConnectionState CommitTested(const std::string& node_id, std::string_view test_type);
  // Unknown with the back-off restarted (the peer went offline, or every
  // peer starts again on the relay); the state before.
  ConnectionState ResetToUnknown(const std::string& node_id);
  // A test mode ran out without a result: Relayed, one more direct-check
  // failure counted; the record after.
  PeerState ExpireTestMode(const std::string& node_id);
  // The peer reached this node (a tunnel ping from it): in contact now.
  // Records that do not exist are not created; false when there was none.
  bool RecordContact(const std::string& node_id);
  // A fixed state for a hub server or relay host: alive means in contact
  // now; a new record starts its history now.
  void SetState(const std::string& node_id, ConnectionState state, bool alive);
  // This node is a relay host: a peer is Direct while its handshake is
  // fresh, else Dead.
  void RecordRelayHostMode(const std::string& node_id, const std::string& guid, ConnectionState next);
  // A regular peer's test result; what the re-port back-off must do.
  PortRollAction RecordTestResult(const TestedState& t);
  // The active relay now holds the network (WireGuard keeps an allowed IP
  // on one peer only, so it moved away from any other); a narrowed standby
  // holds its own addresses only. Records that do not exist are not
  // created.
  void MarkActiveRelays(std::span<const RelayMark> marks);
  // The direct-check back-off. A peer asked for a coordinated probe: its
  // next direct check is due now; false (nothing changed) when it has no
  // record or no wait.
  bool ClearDirectCheckWait(const std::string& node_id);
  // A peer's record changed (signalled): no failures, no wait. The failure
  // count before, or nothing when there was nothing to reset (no record, or
  // no failures and no wait).
  std::optional<int> ResetBackoff(const std::string& node_id);
  // The same for every record whose node id matches (all when match is
  // empty); how many records matched.
  int ResetBackoffWhere(const std::function<bool(const std::string& node_id)>& match);
  // A retest of relayed peers asked for by hand: each of node_ids (in that
  // order) whose record is Relayed has its next direct check due now and no
  // failures counted. The node ids changed, in the same order.
  std::vector<std::string> RetestRelayed(std::span<const std::string> node_ids);
  // Every peer starts over on the relay: its first sync is now, one direct
  // check counted as failed, the next one due now.
  void RestartAll();

  // The tunnel to the peer went down: its IsAliveWG is cleared, in one
  // read-modify-write of that field (a record is made when there is none).
  void RecordTunnelDown(const std::string& node_id);

  // Another node signalled an endpoint for the peer (already checked as
  // dialable); answer_endpoint is the central service's endpoint for the
  // peer now. The peer plan uses it until the answer gives another one. A
  // peer without a record gets a fresh one; false when nothing changed.
  bool RecordLearnedEndpoint(const std::string& node_id, const std::string& guid, std::string_view endpoint,
                             std::string_view answer_endpoint);

  // Whether a relay host other than node_id carries the network and is
  // still in state RHost.
  bool AnotherRelayCarries(const std::string& node_id) const;

  PeerStateManager& store() const { return store_; }

 private:
  PeerStateManager& store_;
};

}  // namespace palvenor::stores
