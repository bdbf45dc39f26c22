// Per-peer run-time records (how each peer is reached, when its next direct
// attempt is due, when its state changed) in one process-wide store keyed by
// node id, saved to peer-state.json so that a restarted daemon keeps the
// peers' history; plus the back-off schedules for direct-connection retries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "intern/common/error.h"
#include "intern/common/write_memo.h"
#include "intern/common/time.h"
#include "intern/stores/json_util.h"
#include "intern/stores/saver.h"
#include "intern/stores/conn_test_records.h"

namespace palvenor::stores {

// How a peer is reached; written in JSON as its number.
enum class ConnectionState : int {
  Unknown = 0,
  Direct = 1,
  Local = 2,
  Relayed = 3,
  RHost = 4,
  Dead = 5,
};

// "Unknown", "Direct", "Local", "Relayed", "RHost", "Dead"; other values
// "State(<n>)".
std::string String(ConnectionState s);
// "?", "ok", "loc", "rly", "rh-ok", "-"; other values "?".
std::string_view Label(ConnectionState s);

struct PeerState {
  std::string NodeID;
  std::string GUID;
  bool IsAlive = false;
  bool IsAlivePrev = false;
  bool IsAliveWG = false;
  bool IsAliveWGHub = false;
  Time FirstSync;
  Time LastContact;
  std::string LastContactAgo;  // filled only when handed to a client
  ConnectionState ConnectMethod = ConnectionState::Unknown;
  ConnectionState ConnectMethodPrev = ConnectionState::Unknown;
  std::string ConnectStr;
  int DirectCheckFailed = 0;
  Time DirectCheckNext;  // zero: at once
  std::optional<ConnTestState> TestMode;  // "TestMode" left out when absent
  std::string RelayHost;                  // "RelayHost" left out when empty
  bool IsActiveRelay = false;
  Time StateChangedAt;
  Time FirstRelayAt;
  Time FirstDirectAt;
  Time SessionStart;
  // An endpoint another node signalled for the peer, and the central
  // service's endpoint for the peer when it came: the peer plan prefers it
  // to the answer's endpoint while the answer still gives that one. Both
  // are left out of the file when empty.
  std::string LearnedEndpoint;
  std::string LearnedOver;

  // Direct, Local or Relayed.
  bool IsAliveAny() const;
  // Direct or Local.
  bool IsDirect() const;
  bool IsLocal() const;
  // Now is after DirectCheckNext (always for the zero time).
  bool IsStale() const;

  // Direct-check back-off (schedule A): success resets the count; failure
  // counts and moves DirectCheckNext.
  void SetDirectCheck(bool ok);
  // Probe-based back-off (schedule B, from the fifth failure on): success
  // resets the count and makes the record stale at once.
  void SetDirectCheckProbe(bool ok);
  Time GetNextDirectCheck() const;
  Time GetNextDirectCheckProbe() const;

  friend bool operator==(const PeerState&, const PeerState&) = default;
};

Json ToJson(const PeerState& p);
Status FromJson(const Json& j, PeerState& p);

// The back-off schedules, in minutes.
inline constexpr int kScheduleDirect[] = {1, 2, 5, 10, 30, 60, 180, 360, 720, 1440};
inline constexpr int kScheduleProbe[] = {1, 1, 1, 1, 1, 5, 5, 5, 5, 5, 10};

// The wait before the next attempt after n failures by a schedule: entry n
// (counting from 1; the first for n <= 0, the last beyond the end) less 15 s.
Duration BackoffWait(std::span<const int> schedule_minutes, int n);

using PeerStateMap = std::map<std::string, PeerState>;

// A record whose only change is a later LastContact, less than this after
// the one in the file, is not written again for it.
inline constexpr Duration kContactFileStep = std::chrono::seconds(300);

class PeerStateManager {
 public:
  // A store on this file; nothing is read until Load. A store on "" has no
  // file: its records live in memory only and saves write nothing.
  explicit PeerStateManager(std::string path);

  // Transactions on the whole map: Read runs fn(const PeerStateMap&) under
  // the read lock, Update runs fn(PeerStateMap&) under the write lock, and
  // each returns what fn returns. fn must not call back into this store,
  // save it, or take a lock that is ever held while calling into it.
  // Update counts as a possible change: the next save compares the records
  // with the ones it wrote last before it encodes anything.
  template <class F>
  decltype(auto) Read(F&& fn) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(fn)(std::as_const(peers_));
  }
  template <class F>
  decltype(auto) Update(F&& fn) {
    std::unique_lock lk(mu_);
    ++version_;
    return std::forward<F>(fn)(peers_);
  }
  // Update for a caller that can tell whether it changed anything: fn
  // returns true when it changed a record, and only then does the next save
  // look at the records (a pass that rewrites every record with the value it
  // holds costs the saver no comparison). Returns what fn returns.
  template <class F>
  bool Change(F&& fn) {
    std::unique_lock lk(mu_);
    const bool changed = std::forward<F>(fn)(peers_);
    if (changed) ++version_;
    return changed;
  }

  // A copy of the record and true, or an empty record and false.
  std::pair<PeerState, bool> GetPeerState(const std::string& node_id) const;
  PeerStateMap GetPeersStateMap() const;
  PeerStateMap GetPeers() const { return GetPeersStateMap(); }
  // Stores a copy with NodeID set to node_id, replacing an earlier record.
  void UpdatePeerState(const std::string& node_id, PeerState state);
  void Clear();

  // Asks the background saver to write the file; returns at once. The
  // saver writes nothing while the records equal the ones it wrote last and
  // the file is still the one it wrote; a failed write, or a file removed
  // or replaced meanwhile, is written in full at the next save.
  void Save();
  // Waits until every save asked for so far is written.
  void Flush();
  // Creation: a missing file is written (empty) before Load returns, on the
  // caller's thread; else the file is decoded.
  void Load();

  const std::string& path() const { return path_; }
  // Saves so far that had to look at the records (compare or encode them)
  // because they may have changed since the last write; for tests and
  // statistics.
  uint64_t examined() const { return examined_.load(std::memory_order_relaxed); }

 private:
  void WriteNow();
  // True when the file is still the one last written and the records are
  // the ones written into it. Only inside a save (the saver's, one at a time).
  bool UnchangedSinceWrite();

  mutable std::shared_mutex mu_;
  PeerStateMap peers_;
  // Moves (under mu_ held for writing) whenever the records may have
  // changed: on every Update, and on the other changes only when a record
  // really differs.
  uint64_t version_ = 0;
  std::string path_;

  // One record as last written: the record, and where its lines stand in
  // the file (from byte at, size bytes). The lines themselves are not kept:
  // a save that finds the file still the one it wrote copies them from
  // there, so that a thousand records' text is not held resident for the
  // saves that change a few.
  struct Encoded {
    PeerState state;
    size_t at = 0;
    size_t size = 0;
  };
  // Used only on the saver's task: the records as last written (a save
  // encodes only the records that changed since), the identity and
  // fingerprint of the file as last written, and version_ when the records
  // written into it were taken or last found equal.
  std::map<std::string, Encoded> encoded_;
  WriteMemo written_;
  uint64_t written_version_ = 0;
  std::atomic<uint64_t> examined_{0};
  Saver saver_;
};

}  // namespace palvenor::stores

template <>
struct fmt::formatter<palvenor::stores::ConnectionState> : fmt::formatter<std::string> {
  auto format(palvenor::stores::ConnectionState s, format_context& ctx) const {
    return fmt::formatter<std::string>::format(palvenor::stores::String(s), ctx);
  }
};
