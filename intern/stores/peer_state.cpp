#include "intern/stores/peer_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "intern/atomic/atomic.h"
#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/disk.h"

namespace palvenor::stores {
namespace {

// Equal records (operator== compares instants) that also show each time in
// the same zone, so that they encode to the same text.
bool Identical(const PeerState& a, const PeerState& b) {
  if (!(a == b)) return false;
  auto zone = [](const Time& x, const Time& y) { return x.Offset() == y.Offset(); };
  if (a.TestMode && (!zone(a.TestMode->StartTime, b.TestMode->StartTime) ||
                     !zone(a.TestMode->ExpiresAt, b.TestMode->ExpiresAt))) {
    return false;
  }
  return zone(a.FirstSync, b.FirstSync) && zone(a.LastContact, b.LastContact) &&
         zone(a.DirectCheckNext, b.DirectCheckNext) && zone(a.StateChangedAt, b.StateChangedAt) &&
         zone(a.FirstRelayAt, b.FirstRelayAt) && zone(a.FirstDirectAt, b.FirstDirectAt) &&
         zone(a.SessionStart, b.SessionStart);
}

bool Identical(const PeerStateMap& a, const PeerStateMap& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.first == y.first && Identical(x.second, y.second);
  });
}

// The record as the file holds it is still good enough: identical, or
// different only in a later LastContact less than kContactFileStep after the
// written one. The connection check moves a live hub's LastContact on every
// pass; the store in memory keeps the exact time for every reader, and the
// file, read only at start, lags it by less than the step.
bool SameForTheFile(const PeerState& now, const PeerState& written) {
  if (now.LastContact == written.LastContact) return Identical(now, written);
  if (now.LastContact < written.LastContact || now.LastContact.Sub(written.LastContact) >= kContactFileStep) {
    return false;
  }
  PeerState as_written = now;
  as_written.LastContact = written.LastContact;
  return Identical(as_written, written);
}

// One record's lines as they stand in peer-state.json, whose whole text is
// the document {"Peers": {id: record, ...}} dumped with an indent of two:
// the key at a depth of four blanks, the record's own lines four blanks
// deeper than in a dump of the record alone (text values hold no line
// breaks: they are escaped).
std::string RecordText(const std::string& id, const PeerState& p) {
  const std::string body = DumpJson(ToJson(p), 2);
  std::string out = "    " + DumpJson(Json(id), -1) + ": ";
  out.reserve(out.size() + body.size() + body.size() / 8);
  for (char c : body) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

std::string String(ConnectionState s) {
  switch (s) {
    case ConnectionState::Unknown: return "Unknown";
    case ConnectionState::Direct: return "Direct";
    case ConnectionState::Local: return "Local";
    case ConnectionState::Relayed: return "Relayed";
    case ConnectionState::RHost: return "RHost";
    case ConnectionState::Dead: return "Dead";
  }
  return fmt::format("State({})", static_cast<int>(s));
}

std::string_view Label(ConnectionState s) {
  switch (s) {
    case ConnectionState::Unknown: return "?";
    case ConnectionState::Direct: return "ok";
    case ConnectionState::Local: return "loc";
    case ConnectionState::Relayed: return "rly";
    case ConnectionState::RHost: return "rh-ok";
    case ConnectionState::Dead: return "-";
  }
  return "?";
}

bool PeerState::IsAliveAny() const {
  return ConnectMethod == ConnectionState::Direct || ConnectMethod == ConnectionState::Local ||
         ConnectMethod == ConnectionState::Relayed;
}

bool PeerState::IsDirect() const {
  return ConnectMethod == ConnectionState::Direct || ConnectMethod == ConnectionState::Local;
}

bool PeerState::IsLocal() const { return ConnectMethod == ConnectionState::Local; }

bool PeerState::IsStale() const { return Now().After(DirectCheckNext); }

Duration BackoffWait(std::span<const int> schedule, int n) {
  int minutes;
  if (n <= 0) {
    minutes = schedule.front();
  } else if (static_cast<size_t>(n) < schedule.size()) {
    minutes = schedule[static_cast<size_t>(n) - 1];
  } else {
    minutes = schedule.back();
  }
  return std::chrono::minutes(minutes) - std::chrono::seconds(15);
}

Time PeerState::GetNextDirectCheck() const { return Now().Add(BackoffWait(kScheduleDirect, DirectCheckFailed)); }

Time PeerState::GetNextDirectCheckProbe() const {
  return Now().Add(BackoffWait(kScheduleProbe, DirectCheckFailed - 5));
}

void PeerState::SetDirectCheck(bool ok) {
  if (ok) {
    DirectCheckFailed = 0;
    return;
  }
  ++DirectCheckFailed;
  DirectCheckNext = GetNextDirectCheck();
}

void PeerState::SetDirectCheckProbe(bool ok) {
  if (ok) {
    DirectCheckFailed = 0;
    DirectCheckNext = Time();
    return;
  }
  ++DirectCheckFailed;
  if (DirectCheckFailed >= 5) DirectCheckNext = GetNextDirectCheckProbe();
}

Json ToJson(const PeerState& p) {
  Json j = Json::object();
  j["NodeID"] = p.NodeID;
  j["GUID"] = p.GUID;
  j["IsAlive"] = p.IsAlive;
  j["IsAlivePrev"] = p.IsAlivePrev;
  j["IsAliveWG"] = p.IsAliveWG;
  j["IsAliveWGHub"] = p.IsAliveWGHub;
  j["FirstSync"] = p.FirstSync.RFC3339();
  j["LastContact"] = p.LastContact.RFC3339();
  j["LastContactAgo"] = p.LastContactAgo;
  j["ConnectMethod"] = static_cast<int>(p.ConnectMethod);
  j["ConnectMethodPrev"] = static_cast<int>(p.ConnectMethodPrev);
  j["ConnectStr"] = p.ConnectStr;
  j["DirectCheckFailed"] = p.DirectCheckFailed;
  j["DirectCheckNext"] = p.DirectCheckNext.RFC3339();
  if (p.TestMode) j["TestMode"] = ToJson(*p.TestMode);
  if (!p.RelayHost.empty()) j["RelayHost"] = p.RelayHost;
  j["IsActiveRelay"] = p.IsActiveRelay;
  j["StateChangedAt"] = p.StateChangedAt.RFC3339();
  j["FirstRelayAt"] = p.FirstRelayAt.RFC3339();
  j["FirstDirectAt"] = p.FirstDirectAt.RFC3339();
  j["SessionStart"] = p.SessionStart.RFC3339();
  if (!p.LearnedEndpoint.empty()) j["LearnedEndpoint"] = p.LearnedEndpoint;
  if (!p.LearnedOver.empty()) j["LearnedOver"] = p.LearnedOver;
  return j;
}

Status FromJson(const Json& j, PeerState& p) {
  JsonReader r("PeerState");
  if (j.is_null()) return {};
  if (!j.is_object()) {
    r.Mismatch("", j);
    return r.status();
  }
  r.Text(j, "NodeID", p.NodeID);
  r.Text(j, "GUID", p.GUID);
  r.Bool(j, "IsAlive", p.IsAlive);
  r.Bool(j, "IsAlivePrev", p.IsAlivePrev);
  r.Bool(j, "IsAliveWG", p.IsAliveWG);
  r.Bool(j, "IsAliveWGHub", p.IsAliveWGHub);
  r.TimeAt(j, "FirstSync", p.FirstSync);
  r.TimeAt(j, "LastContact", p.LastContact);
  r.Text(j, "LastContactAgo", p.LastContactAgo);
  int method = static_cast<int>(p.ConnectMethod);
  r.Int(j, "ConnectMethod", method);
  p.ConnectMethod = static_cast<ConnectionState>(method);
  int prev = static_cast<int>(p.ConnectMethodPrev);
  r.Int(j, "ConnectMethodPrev", prev);
  p.ConnectMethodPrev = static_cast<ConnectionState>(prev);
  r.Text(j, "ConnectStr", p.ConnectStr);
  r.Int(j, "DirectCheckFailed", p.DirectCheckFailed);
  r.TimeAt(j, "DirectCheckNext", p.DirectCheckNext);
  if (auto it = j.find("TestMode"); it != j.end()) {
    if (it->is_null()) {
      p.TestMode.reset();
    } else {
      ConnTestState t = p.TestMode.value_or(ConnTestState{});
      auto st = FromJson(*it, t);
      p.TestMode = std::move(t);
      if (!st) r.Note(st.error());
    }
  }
  r.Text(j, "RelayHost", p.RelayHost);
  r.Bool(j, "IsActiveRelay", p.IsActiveRelay);
  r.TimeAt(j, "StateChangedAt", p.StateChangedAt);
  r.TimeAt(j, "FirstRelayAt", p.FirstRelayAt);
  r.TimeAt(j, "FirstDirectAt", p.FirstDirectAt);
  r.TimeAt(j, "SessionStart", p.SessionStart);
  r.Text(j, "LearnedEndpoint", p.LearnedEndpoint);
  r.Text(j, "LearnedOver", p.LearnedOver);
  return r.status();
}

PeerStateManager::PeerStateManager(std::string path) : path_(std::move(path)), saver_([this] { WriteNow(); }) {}

std::pair<PeerState, bool> PeerStateManager::GetPeerState(const std::string& node_id) const {
  std::shared_lock lk(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return {PeerState{}, false};
  return {it->second, true};
}

PeerStateMap PeerStateManager::GetPeersStateMap() const {
  std::shared_lock lk(mu_);
  return peers_;
}

void PeerStateManager::UpdatePeerState(const std::string& node_id, PeerState state) {
  state.NodeID = node_id;
  std::unique_lock lk(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) {
    peers_.emplace(node_id, std::move(state));
  } else if (Identical(it->second, state)) {
    return;
  } else {
    it->second = std::move(state);
  }
  ++version_;
}

void PeerStateManager::Clear() {
  std::unique_lock lk(mu_);
  if (peers_.empty()) return;
  peers_.clear();
  ++version_;
}

void PeerStateManager::Save() { saver_.Request(); }

void PeerStateManager::Flush() { saver_.Flush(); }

bool PeerStateManager::UnchangedSinceWrite() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !written_.Unchanged(path_, st)) return false;
  std::shared_lock lk(mu_);
  if (version_ == written_version_) return true;
  examined_.fetch_add(1, std::memory_order_relaxed);
  // Something may have changed: a comparison of the records is far cheaper
  // than encoding them.
  const bool same = std::ranges::equal(peers_, encoded_, [](const auto& now, const auto& then) {
    return now.first == then.first && SameForTheFile(now.second, then.second.state);
  });
  if (!same) return false;
  written_version_ = version_;
  return true;
}

void PeerStateManager::WriteNow() {
  if (path_.empty()) return;
  if (UnchangedSinceWrite()) return;
  auto dir = std::filesystem::path(path_).parent_path().string();
  if (auto st = system::CheckDiskSpace(dir, system::kStateFileSpace); !st) {
    logging::Errorf("daemon", "Cannot save peer state: {}", st.error());
    return;
  }
  // Only the records that changed since they were last written are encoded
  // again; the others' lines are copied from the file, when it still is the
  // very file written last (same identity and fingerprint), else every
  // record is encoded. Encoding needs a stable map only; the file write
  // runs after the lock is released so that the connection code is never
  // held up by the disk. Saves run one at a time (on the saver's task, or in
  // SaveNow), so files land in order.
  std::string last;
  bool reuse = false;
  if (!encoded_.empty()) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && written_.Unchanged(path_, st)) {
      if (auto text = ReadWholeFile(path_); text && written_.Holds(path_, *text)) {
        last = std::move(*text);
        reuse = true;
      }
    }
  }
  std::map<std::string, Encoded> next;
  std::string data;
  uint64_t version = 0;
  {
    std::shared_lock lk(mu_);
    if (peers_.empty()) {
      data = "{\n  \"Peers\": {}\n}\n";
    } else {
      data.reserve(reuse ? last.size() + last.size() / 8 : 0);
      data = "{\n  \"Peers\": {\n";
      auto old = encoded_.begin();
      for (const auto& [id, p] : peers_) {  // std::map: ascending keys
        if (!next.empty()) data.append(",\n");
        const size_t at = data.size();
        while (old != encoded_.end() && old->first < id) ++old;
        if (reuse && old != encoded_.end() && old->first == id && Identical(old->second.state, p) &&
            old->second.at + old->second.size <= last.size()) {
          data.append(last, old->second.at, old->second.size);
          next.emplace_hint(next.end(), id, Encoded{std::move(old->second.state), at, old->second.size});
        } else {
          data.append(RecordText(id, p));
          next.emplace_hint(next.end(), id, Encoded{p, at, data.size() - at});
        }
      }
      data.append("\n  }\n}\n");
    }
    version = version_;
  }
  encoded_ = std::move(next);
  std::string().swap(last);
  if (auto st = atomic::WriteFile(path_, data, 0644); !st) {
    written_.Forget();
    logging::Errorf("daemon", "Failed to write peer state file: {}", st.error());
    return;
  }
  written_.Remember(path_, data);
  written_version_ = version;
}

void PeerStateManager::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    // Written whole before Load returns, on this thread: a process that
    // only reads and ends at once leaves the file complete (or absent when
    // it may not write there), never a temporary, and runs no saver task.
    saver_.SaveNow();
    return;
  }
  auto text = ReadWholeFile(path_);
  if (!text) {
    logging::Errorf("daemon", "Failed to read peer state file: {}", text.error());
    return;
  }
  auto doc = ParseJson(*text);
  if (!doc) {
    logging::Errorf("daemon", "Failed to read peer state file: {}", doc.error());
    return;
  }
  auto it = doc->is_object() ? doc->find("Peers") : doc->end();
  if (it == doc->end() || !it->is_object()) {
    if (it != doc->end() && !it->is_null()) {
      logging::Errorf("daemon", "Failed to read peer state file: json: cannot decode {} into Peers",
                      it->type_name());
    }
    return;
  }
  PeerStateMap fresh;
  Status first;
  for (const auto& [id, v] : it->items()) {
    PeerState p;
    auto st = FromJson(v, p);
    if (!st && first) first = st;
    fresh.insert_or_assign(id, std::move(p));
  }
  {
    std::unique_lock lk(mu_);
    if (!Identical(peers_, fresh)) {
      peers_ = std::move(fresh);
      ++version_;
    }
  }
  if (!first) logging::Errorf("daemon", "Failed to read peer state file: {}", first.error());
}

}  // namespace palvenor::stores
