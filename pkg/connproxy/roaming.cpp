// Roaming driven by the probe code: a GUID seen at an address moves, marks
// or promotes the entry that belongs to it.
#include <array>
#include <thread>

#include "intern/common/clock.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {

bool Proxy::isPeerCloaked(std::string_view key) const {
  auto a = WireAddr::Parse(key);
  if (!a) return false;
  std::shared_lock lock(peers_mu_);
  auto it = peers_.find(a->bits());
  return it != peers_.end() && it->second->cloaked.load();
}

std::string Proxy::getReceiverGUID(WireAddr addr) const {
  std::shared_lock lock(peers_mu_);
  auto it = peers_.find(addr.bits());
  return it != peers_.end() ? it->second->guid : std::string();
}

bool Proxy::registeredAt(WireAddr addr) const {
  std::shared_lock lock(peers_mu_);
  return registered_by_addr_.contains(addr.bits());
}

// The callback runs on the proxy's roam worker, without any lock, so a slow
// owner cannot stall the data path; notices reach the owner in roam order.
// A notice that finds the worker's queue full is dropped and logged.
void Proxy::notifyRoam(const std::string& guid, const std::string& old_key, const std::string& new_key) {
  if (!config_.on_roam) return;
  if (!roam_jobs_.TrySubmit([fn = config_.on_roam, guid, old_key, new_key] { fn(guid, old_key, new_key); })) {
    config_.log_debug("roam notice for {} dropped: {}", guid, quit_.load() ? "proxy stopped" : "queue full");
  }
}

void Proxy::moveRegisteredLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr, const std::string& key,
                                 int64_t now) {
  unindexRegistered(e);
  peers_.erase(e->remote().bits());
  e->remote_addr.store(addr.bits());
  e->setObserved(addr, now);
  e->touch(now);
  e->map_key = key;
  peers_[addr.bits()] = e;
  indexRegistered(e);
}

int Proxy::RoamPeer(std::string_view guid, WireAddr addr) {
  if (guid.empty() || !addr.valid()) return 0;
  const std::string key = addr.String();
  int64_t now = NowUnixNanos();
  std::string old_key;
  int port = 0;
  {
    std::unique_lock lock(peers_mu_);
    auto r = firstRegisteredByGUIDLocked(guid);
    if (!r) return 0;
    port = r->LoopPort();
    if (r->map_key == key) {
      r->touch(now);
      return port;
    }
    if (r->static_endpoint) {
      r->setObserved(addr, now);
      r->touch(now);
      config_.log_debug("NAT: roam {} -> {} suppressed (static endpoint, guid={})", r->map_key, key, guid);
      return port;
    }
    if (auto it = peers_.find(addr.bits()); it != peers_.end()) {
      config_.log_debug("NAT: roam {} -> {} refused (tuple occupied by guid={})", r->map_key, key, it->second->guid);
      return port;
    }
    old_key = r->map_key;
    moveRegisteredLocked(r, addr, key, now);
    config_.log("NAT: roam {} -> {} (guid={} port={})", old_key, key, guid, port);
  }
  notifyRoam(std::string(guid), old_key, key);
  return port;
}

void Proxy::CorrelateAuto(const std::vector<PeerIdentity>& identities) {
  std::vector<std::array<std::string, 3>> roams;
  {
    std::unique_lock lock(peers_mu_);
    std::map<int, std::shared_ptr<PeerConn>> autos;
    for (auto& [bits, e] : peers_) {
      if (!e->registered) autos[e->LoopPort()] = e;
    }
    if (autos.empty()) return;
    for (const auto& id : identities) {
      if (id.wg_loop_port == 0 || id.guid.empty()) continue;
      auto it = autos.find(id.wg_loop_port);
      if (it == autos.end()) continue;
      auto a = it->second;
      const std::string akey = a->map_key;
      if (auto r = firstRegisteredByGUIDLocked(id.guid)) {
        if (r->static_endpoint) {
          config_.log_debug("correlate: roam {} from {} to {} suppressed (static endpoint)", id.guid, r->map_key, akey);
          continue;
        }
        unindexRegistered(r);
        r->registered = false;
        r->guid.clear();
        r->name.clear();
        config_.log_debug("correlate: roam {} from {} to {} (port change)", id.guid, r->map_key, akey);
        roams.push_back({id.guid, r->map_key, akey});
      }
      // The automatic entry may have been removed meanwhile (not under this
      // lock) or already taken by an earlier identity.
      auto cur = peers_.find(a->remote().bits());
      if (cur == peers_.end() || cur->second != a || a->registered) continue;
      a->registered = true;
      a->guid = id.guid;
      a->name = id.name;
      a->cloaked.store(id.cloaked);
      indexRegistered(a);
      autos.erase(it);
      config_.log_debug("correlate: {} at {} (guid={} port={})", id.name, akey, id.guid, id.wg_loop_port);
    }
  }
  for (auto& r : roams) notifyRoam(r[0], r[1], r[2]);
}

void Proxy::Reconcile(std::map<std::string, int, std::less<>> present) {
  std::unique_lock lock(peers_mu_);
  for (const auto& [k, c] : absent_cycles_) {
    if (present.contains(k)) continue;
    if (c + 1 < kAbsentCyclesLimit) {
      present[k] = c + 1;
      config_.log_trace("reconcile: preserving {} (absent {}/{})", k, c + 1, kAbsentCyclesLimit);
      continue;
    }
    // Only a registered entry goes: an automatic entry that came to sit
    // under the key is the reaper's.
    if (auto a = WireAddr::Parse(k)) {
      if (auto it = peers_.find(a->bits()); it != peers_.end() && it->second->registered) {
        auto e = it->second;
        removeEntryLocked(e);
        config_.log_debug("reconcile: unregistered {} (absent {} cycles)", k, kAbsentCyclesLimit);
      }
    }
  }
  absent_cycles_ = std::move(present);
}

void Proxy::UpdatePeerEndpointByGUID(std::string_view guid_view, WireAddr addr) {
  if (guid_view.empty() || !addr.valid()) return;
  const std::string guid(guid_view);
  const std::string key = addr.String();
  int64_t now = NowUnixNanos();
  std::string roam_from;
  {
    std::unique_lock lock(peers_mu_);
    if (quit_.load()) return;
    std::shared_ptr<PeerConn> holder;
    if (auto it = peers_.find(addr.bits()); it != peers_.end()) holder = it->second;
    auto r = firstRegisteredByGUIDLocked(guid);
    if (holder && holder->registered) {
      if (holder->guid == guid) {
        holder->setObserved(addr, now);
        holder->touch(now);
      }
      return;
    }
    // A GUID in a probe proves return routability, not identity: a probe
    // moves the peer only to an address this node already knows for it.
    // Any other address is adopted only through WireGuard-authenticated
    // traffic (index roaming, correlation of automatic entries).
    if (!knownPeerAddressLocked(r, addr)) {
      if (uint64_t n = probe_roam_refused_log_.Take(now)) {
        config_.log_debug("NAT: probe roam to {} refused: not a known address of guid={} ({} refused)", key, guid, n);
      }
      return;
    }
    if (holder && r) {
      // An automatic entry at the address the peer now uses.
      if (r->static_endpoint) {
        r->setObserved(addr, now);
        r->touch(now);
        config_.log_debug("NAT: probe roam {} -> {} suppressed (static endpoint, guid={})", r->map_key, key, guid);
        return;
      }
      unindexRegistered(r);
      r->registered = false;
      holder->guid = guid;
      holder->name = std::move(r->name);
      holder->cloaked.store(r->cloaked.load());
      holder->candidates = std::move(r->candidates);
      r->guid.clear();
      r->name.clear();
      r->candidates.clear();
      holder->registered = true;
      holder->setObserved(addr, now);
      holder->touch(now);
      indexRegistered(holder);
      config_.log("NAT: probe roam {} -> {} (adopted auto entry, guid={})", r->map_key, key, guid);
      roam_from = r->map_key;
    } else if (r) {
      if (r->static_endpoint) {
        r->setObserved(addr, now);
        r->touch(now);
        config_.log_debug("NAT: probe roam {} -> {} suppressed (static endpoint, guid={})", r->map_key, key, guid);
        return;
      }
      std::string old_key = r->map_key;
      moveRegisteredLocked(r, addr, key, now);
      config_.log("NAT: probe roam {} -> {} (guid={})", old_key, key, guid);
      roam_from = old_key;
    } else {
      return;
    }
  }
  notifyRoam(guid, roam_from, key);
}

}  // namespace palvenor::connproxy
