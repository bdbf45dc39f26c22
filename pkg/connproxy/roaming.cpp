// Roaming driven by the probe code: a GUID seen at an address moves, marks
// or promotes the entry that belongs to it.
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

void Proxy::notifyRoam(const std::string& guid, const std::string& old_key, const std::string& new_key) {
  if (config_.on_roam) config_.on_roam(guid, old_key, new_key);
}

void Proxy::UpdatePeerEndpointByGUID(std::string_view guid_view, WireAddr addr) {
  if (guid_view.empty() || !addr.valid()) return;
  const std::string guid(guid_view);
  const std::string key = addr.String();
  int64_t now = Now().UnixNanos();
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
      unindexRegistered(r);
      peers_.erase(r->remote().bits());
      r->remote_addr.store(addr.bits());
      r->setObserved(addr, now);
      r->touch(now);
      r->map_key = key;
      peers_[addr.bits()] = r;
      indexRegistered(r);
      config_.log("NAT: probe roam {} -> {} (guid={})", old_key, key, guid);
      roam_from = old_key;
    } else if (holder) {
      holder->registered = true;
      holder->guid = guid;
      holder->touch(now);
      indexRegistered(holder);
      config_.log("NAT: probe promote {} (guid={})", key, guid);
      return;
    } else {
      return;
    }
  }
  notifyRoam(guid, roam_from, key);
}

}  // namespace palvenor::connproxy
