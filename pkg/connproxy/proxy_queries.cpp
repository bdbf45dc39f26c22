// The proxy state record and the read-only views of the entry table.
#include "intern/common/clock.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {
namespace {

constexpr int64_t kObservedFresh = 120'000'000'000;  // 120 s
constexpr int64_t kSecond = 1'000'000'000;

std::string WholeSeconds(int64_t ns) {
  if (ns < 0) ns = 0;
  return FormatDuration(Duration(ns - ns % kSecond));
}

}  // namespace

// Takes the snapshot under a shared lock. Entries that are unregistered or have no GUID are left
// out, because RestorePortHints files ports by GUID and could not use them.
ProxyState Proxy::SaveState(std::string_view node_id, bool self_cloak) const {
  ProxyState s;
  s.node_id = std::string(node_id);
  s.self_cloak = self_cloak;
  std::shared_lock lock(peers_mu_);
  for (const auto& [bits, e] : peers_) {
    if (!e->registered || e->guid.empty()) continue;
    s.peers[e->map_key] = SavedPeer{e->cloaked.load(), e->LoopPort(), e->guid, e->name};
  }
  return s;
}

// Returns the number of hints loaded, 0 when there is no state of the current version, or -1 when
// the state belongs to another setup. The checks run before the lock is taken, so a refused state
// leaves the existing hints as they were.
int Proxy::RestorePortHints(const ProxyState* state, std::string_view node_id, bool self_cloak) {
  if (!state || state->version != kProxyStateVersion) return 0;
  // An empty node ID on either side counts as a match; only two different non-empty IDs discard
  // the state.
  if (!node_id.empty() && !state->node_id.empty() && node_id != state->node_id) {
    config_.log("NAT: state nodeID mismatch ({} vs {}), discarding", state->node_id, node_id);
    return -1;
  }
  if (self_cloak != state->self_cloak) {
    config_.log("NAT: selfCloak changed ({} -> {}), discarding state", state->self_cloak, self_cloak);
    return -1;
  }
  int n = 0;
  {
    std::unique_lock lock(peers_mu_);
    // Created only if absent, so hints from an earlier call are kept and overwritten GUID by GUID.
    // The saved peers come in key order, so if two share a GUID, the port of the later key stands.
    if (!port_hints_) port_hints_.emplace();
    for (const auto& [key, p] : state->peers) {
      if (p.guid.empty() || p.local_port == 0) continue;
      (*port_hints_)[p.guid] = p.local_port;
      ++n;
    }
  }
  config_.log_debug("NAT: loaded {} port hints", n);
  return n;
}

std::vector<PeerStatus> Proxy::PeerInfoMap() const {
  int64_t now = NowUnixNanos();
  std::vector<PeerStatus> out;
  std::shared_lock lock(peers_mu_);
  out.reserve(peers_.size());
  for (const auto& [bits, e] : peers_) {
    PeerStatus r;
    r.local_port = e->LoopPort();
    r.endpoint = e->map_key;
    r.guid = e->guid;
    r.name = e->name;
    r.cloaked = e->cloaked.load();
    r.registered = e->registered;
    r.last_seen = WholeSeconds(e->idle(now));
    // Asks only for a valid address, not a fresh one, so a row goes on showing an address that
    // GetObservedEndpoint no longer returns.
    if (WireAddr o = e->observed(); o.valid()) {
      r.observed = o.String();
      r.observed_age = WholeSeconds(now - e->observed_at.load());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::map<int, std::string> Proxy::PeerEndpoints() const {
  std::map<int, std::string> out;
  std::shared_lock lock(peers_mu_);
  for (const auto& [bits, e] : peers_) out[e->LoopPort()] = e->map_key;
  return out;
}

std::map<int, bool> Proxy::PeerCloaked() const {
  std::map<int, bool> out;
  std::shared_lock lock(peers_mu_);
  for (const auto& [bits, e] : peers_) out[e->LoopPort()] = e->cloaked.load();
  return out;
}

std::string Proxy::GetEndpointByGUID(std::string_view guid) const {
  std::shared_lock lock(peers_mu_);
  auto e = firstRegisteredByGUIDLocked(guid);
  return e ? e->map_key : std::string();
}

// Empty when no registered entry has the GUID, when no valid address was observed, or when the
// observation is no longer fresh by kObservedFresh: an address seen 65.7 s ago is returned, one
// seen 120.7 s ago is not.
std::string Proxy::GetObservedEndpoint(std::string_view guid) const {
  int64_t now = NowUnixNanos();
  std::shared_lock lock(peers_mu_);
  auto e = firstRegisteredByGUIDLocked(guid);
  if (!e) return {};
  WireAddr o = e->observed();
  if (!o.valid() || !e->observedFresh(kObservedFresh, now)) return {};
  return o.String();
}

std::pair<std::string, std::vector<std::string>> Proxy::GetPeerCandidates(std::string_view guid) const {
  std::shared_lock lock(peers_mu_);
  auto e = firstRegisteredByGUIDLocked(guid);
  if (!e) return {};
  // Both parts are copied while the lock is held, so the result outlives later changes to the
  // entry.
  return {e->map_key, e->candidates};
}

bool Proxy::IsKnownPeerAddress(std::string_view guid, WireAddr addr) const {
  if (!addr.valid()) return false;
  std::shared_lock lock(peers_mu_);
  return knownPeerAddressLocked(firstRegisteredByGUIDLocked(guid), addr);
}

// The caller must hold peers_mu_. A null entry gives false, which lets IsKnownPeerAddress pass on
// a failed lookup unchecked. Candidates are kept as text and parsed on each call; one that does
// not parse is skipped.
bool Proxy::knownPeerAddressLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr) const {
  if (!e || !addr.valid()) return false;
  if (e->remote() == addr || e->observed() == addr) return true;
  for (const auto& c : e->candidates) {
    if (auto a = WireAddr::Parse(c); a && *a == addr) return true;
  }
  return false;
}

// Only the time is reset, which makes the address stale while leaving the address itself in place.
// The store is atomic and the table does not change, so a shared lock is enough.
void Proxy::ClearObservedEndpoint(std::string_view guid) {
  std::shared_lock lock(peers_mu_);
  if (auto e = firstRegisteredByGUIDLocked(guid)) e->observed_at.store(0, std::memory_order_relaxed);
}

}  // namespace palvenor::connproxy
