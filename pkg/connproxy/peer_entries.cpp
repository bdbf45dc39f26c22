// Proxy entries: registration by the owner, automatic entries made by the
// receive path, the address indexes, unregistering and zombie recovery.
#include <algorithm>

#include "intern/common/clock.h"
#include "pkg/connproxy/data_task.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {
namespace {

// How long a wire address seen in traffic outranks a differing configured endpoint. observedFresh
// uses a strict less-than, so an observation 119 s old still wins and one exactly 120 s old gives
// way.
constexpr int64_t kObservationWins = 120'000'000'000;  // 120 s

ConnectionID NewConnectionID() {
  ConnectionID id;
  SecureBytes(id);
  return id;
}

WireAddr LoopbackAddr(uint16_t port) { return WireAddr(kLoopbackIP, port); }

}  // namespace

// Scans the table under peers_mu_, which the caller holds shared or exclusive. An empty GUID
// matches nothing, so peers registered without one are not taken for each other. If two registered
// entries carry the same GUID, the first in iteration order is returned.
std::shared_ptr<PeerConn> Proxy::firstRegisteredByGUIDLocked(std::string_view guid) const {
  if (guid.empty()) return nullptr;
  for (auto& [key, e] : peers_) {
    if (e->registered && e->guid == guid) return e;
  }
  return nullptr;
}

// Files the entry under its current remote_addr, so that field must be set first. The per-IP list
// is not checked for duplicates: an indexed entry has to be unindexed before it is indexed again.
void Proxy::indexRegistered(const std::shared_ptr<PeerConn>& e) {
  WireAddr a = e->remote();
  registered_by_addr_[a.bits()] = e;
  registered_by_ip_[a.ip()].push_back(e);
}

// Finds the entry by its current remote_addr, so it has to run before that address changes. The
// exact-address slot is erased only if it still points to this entry, and an IP whose list runs
// empty is dropped.
void Proxy::unindexRegistered(const std::shared_ptr<PeerConn>& e) {
  WireAddr a = e->remote();
  if (auto it = registered_by_addr_.find(a.bits()); it != registered_by_addr_.end() && it->second == e) {
    registered_by_addr_.erase(it);
  }
  if (auto it = registered_by_ip_.find(a.ip()); it != registered_by_ip_.end()) {
    std::erase(it->second, e);
    if (it->second.empty()) registered_by_ip_.erase(it);
  }
}

// Needs peers_mu_ held exclusively. Closing the socket ends its reader with a closed-connection
// error. The two session maps are cleaned together because they must hold the same indexes, and a
// slot left behind would keep the removed entry alive through its shared_ptr.
void Proxy::removeEntryLocked(const std::shared_ptr<PeerConn>& e) {
  if (e->registered) unindexRegistered(e);
  if (auto s = e->wg_sock.load()) s->Close();
  if (auto it = peers_.find(e->remote().bits()); it != peers_.end() && it->second == e) peers_.erase(it);
  for (auto it = session_idx_.begin(); it != session_idx_.end();) {
    if (it->second == e) {
      session_idx_at_.erase(it->first);
      it = session_idx_.erase(it);
    } else {
      ++it;
    }
  }
}

void Proxy::startReader(const std::shared_ptr<PeerConn>& e, std::shared_ptr<UdpSocket> sock) {
  data_->Add(e, std::move(sock));
}

// Returns the loopback port for the peer, or 0 on failure or shutdown. The cases are tried in
// order: an entry at the resolved address, whatever its GUID, then a registered entry with this
// GUID elsewhere, then a new one. The later cases can therefore rely on the resolved slot in
// peers_ being free.
int Proxy::RegisterPeer(std::string_view endpoint, Cloaking cloaked_arg, const PeerGUID& guid_arg,
                        const PeerName& name_arg, EndpointKind kind) {
  const bool cloaked = cloaked_arg == Cloaking::kCloaked;
  const bool is_static = kind == EndpointKind::kStatic;
  const std::string& guid = guid_arg.value;
  const std::string& name = name_arg.value;
  // Resolving may involve a name lookup, so it happens before the lock is taken and does not hold
  // up other users of the table.
  auto resolved = WireAddr::Resolve(endpoint);
  std::string key = resolved ? resolved->String() : std::string(endpoint);
  int64_t now = NowUnixNanos();

  std::unique_lock lock(peers_mu_);
  if (quit_.load()) return 0;

  // 1. An entry under the key.
  if (resolved) {
    if (auto it = peers_.find(resolved->bits()); it != peers_.end()) {
      auto e = it->second;
      e->touch(now);
      e->static_endpoint = is_static;
      if (!guid.empty() && guid != e->guid) e->guid = guid;
      if (!name.empty()) e->name = name;
      if (cloaked != e->cloaked.load()) {
        e->cloaked.store(cloaked);
        config_.log_debug("NAT: {} cloaked={} (updated)", key, cloaked);
      }
      // A promoted entry keeps its socket, so its loopback port stays the same, and it stops
      // counting toward the per-IP ceiling.
      if (!e->registered) {
        e->registered = true;
        indexRegistered(e);
        config_.log_debug("NAT: promoted {} to registered (guid={})", key, guid);
      }
      uint16_t port = e->LoopPort();
      if (!guid.empty() && port_hints_) {
        if (auto h = port_hints_->find(guid); h != port_hints_->end()) {
          int hinted = h->second;
          // A hint is used up by the first registration that finds it, even if it is out of range,
          // equals the current port or cannot be bound; the entry then keeps its socket.
          port_hints_->erase(h);
          if (hinted != port && hinted > 0 && hinted <= 65535) {
            if (auto sock = BindDataSocket(LoopbackAddr(static_cast<uint16_t>(hinted)), kEntrySocketBuffer)) {
              // The new socket is stored before the old one is closed, so a load without the lock
              // during the swap does not pick up an already closed socket.
              auto old = e->wg_sock.exchange(*sock);
              if (old) old->Close();
              startReader(e, *sock);
              config_.log_debug("NAT: {} socket replaced (lo:{} -> lo:{}, hint)", key, port, hinted);
              return hinted;
            }
          }
        }
      }
      return port;
    }
  }

  // 2. The GUID's registered entry sits under another key.
  if (auto r = firstRegisteredByGUIDLocked(guid)) {
    if (!resolved) {
      config_.log("NAT: resolve {}: {}", key, "cannot resolve udp4 address");
      return 0;
    }
    r->static_endpoint = is_static;
    r->cloaked.store(cloaked);
    if (!name.empty()) r->name = name;
    r->touch(now);
    if (r->observedFresh(kObservationWins, now)) {
      // A fresh observation of the wire address wins over the configured one.
      config_.log_debug("NAT: {} config={} (wire {}, keeping)", r->name, key, r->map_key);
      return r->LoopPort();
    }
    std::string old_key = r->map_key;
    // Unindexing and erasing look up the old remote_addr, so they precede the store, and indexing
    // follows it. The observation is cleared because destination() would otherwise go on
    // preferring the old wire address. The socket stays, so the returned port does not change.
    unindexRegistered(r);
    peers_.erase(r->remote().bits());
    r->remote_addr.store(resolved->bits());
    r->observed_addr.store(0);
    r->observed_at.store(0);
    r->map_key = key;
    peers_[resolved->bits()] = r;
    indexRegistered(r);
    config_.log("NAT: config roam {} -> {} (guid={} port={}, no wire obs)", old_key, key, guid, r->LoopPort());
    return r->LoopPort();
  }

  // 3. A new registered entry.
  if (!resolved) {
    config_.log("NAT: resolve {}: {}", key, "cannot resolve udp4 address");
    return 0;
  }
  uint16_t bind_port = 0;
  if (!guid.empty() && port_hints_) {
    if (auto h = port_hints_->find(guid); h != port_hints_->end()) {
      if (h->second > 0 && h->second <= 65535) bind_port = static_cast<uint16_t>(h->second);
      port_hints_->erase(h);
    }
  }
  auto sock = BindDataSocket(LoopbackAddr(bind_port), kEntrySocketBuffer);
  // The hinted port may be in use by another socket; a system-chosen port then takes its place.
  if (!sock && bind_port != 0) sock = BindDataSocket(LoopbackAddr(0), kEntrySocketBuffer);
  if (!sock) {
    config_.log("NAT: listen: {}", sock.error());
    return 0;
  }
  // max_peers_ is not consulted here: it limits automatic entries, while a peer registered by the
  // owner is added even to a full table.
  auto e = std::make_shared<PeerConn>();
  e->wg_sock.store(*sock);
  e->registered = true;
  e->guid = guid;
  e->name = name;
  e->map_key = key;
  e->static_endpoint = is_static;
  e->local_cid = NewConnectionID();
  e->remote_addr.store(resolved->bits());
  e->cloaked.store(cloaked);
  e->touch(now);
  peers_[resolved->bits()] = e;
  indexRegistered(e);
  startReader(e, *sock);
  uint16_t port = (*sock)->port();
  config_.log_debug("NAT: registered {} -> {}:{} (cloaked={} guid={})", key, kLoopbackHost, port, cloaked, guid);
  scaleRecvBuffer(peers_.size());
  return port;
}

// Merges into the hints not yet used, with the newer port winning for a repeated GUID. The port
// range is checked later, when RegisterPeer consumes the hint.
void Proxy::LoadPortHints(const std::map<std::string, int, std::less<>>& hints) {
  std::unique_lock lock(peers_mu_);
  if (!port_hints_) port_hints_.emplace();
  for (auto& [guid, port] : hints) {
    if (!guid.empty() && port != 0) (*port_hints_)[guid] = port;
  }
}

void Proxy::UpdatePeerCandidates(const PeerGUID& guid, std::vector<std::string> list) {
  std::unique_lock lock(peers_mu_);
  if (auto e = firstRegisteredByGUIDLocked(guid.value)) e->candidates = std::move(list);
}

void Proxy::UnregisterPeer(std::string_view key) {
  auto addr = WireAddr::Parse(key);
  if (!addr) return;
  std::unique_lock lock(peers_mu_);
  auto it = peers_.find(addr->bits());
  if (it == peers_.end()) return;
  auto e = it->second;
  removeEntryLocked(e);
  config_.log_debug("NAT: unregistered {}", e->map_key);
}

// Looks up and checks the caps under the shared lock, binds the socket with no lock held, then
// takes the exclusive lock to insert. Returns null when the source gets no entry. With may_create
// false it is a pure lookup, though a hit still refreshes last_seen.
std::shared_ptr<PeerConn> Proxy::getOrCreatePeer(WireAddr addr, int64_t now, bool may_create) {
  {
    std::shared_lock lock(peers_mu_);
    if (auto it = peers_.find(addr.bits()); it != peers_.end()) {
      it->second->touch(now);
      return it->second;
    }
    if (!may_create) return nullptr;
    // The caps are checked before anything costs: no socket is bound and no
    // line is written per datagram for a source that gets no entry.
    if (max_peers_ > 0 && peers_.size() >= static_cast<size_t>(max_peers_)) {
      lock.unlock();
      if (uint64_t n = entry_refused_log_.Take(now)) {
        config_.log("NAT: peer limit ({}), dropping {} ({} dropped)", max_peers_, addr.String(), n);
      }
      return nullptr;
    }
    if (autoEntriesAtIPLocked(addr.ip()) >= max_auto_per_ip_) {
      lock.unlock();
      autoCeilingReached(addr, now);
      return nullptr;
    }
  }
  if (quit_.load()) return nullptr;
  auto sock = BindDataSocket(LoopbackAddr(0), kEntrySocketBuffer);
  if (!sock) {
    if (uint64_t n = entry_refused_log_.Take(now)) {
      config_.log("NAT: listen for {}: {} ({} dropped)", addr.String(), sock.error(), n);
    }
    return nullptr;
  }
  std::shared_ptr<PeerConn> e;
  {
    std::unique_lock lock(peers_mu_);
    // Another thread may have added this address while the socket was being bound. Its entry wins
    // and the spare socket is closed; the per-IP ceiling is counted again for the same reason.
    if (auto it = peers_.find(addr.bits()); it != peers_.end()) {
      auto found = it->second;
      lock.unlock();
      (*sock)->Close();
      found->touch(now);
      return found;
    }
    if (quit_.load()) return nullptr;
    if (autoEntriesAtIPLocked(addr.ip()) < max_auto_per_ip_) {
      e = std::make_shared<PeerConn>();
      e->wg_sock.store(*sock);
      e->map_key = addr.String();
      e->local_cid = NewConnectionID();
      e->remote_addr.store(addr.bits());
      e->cloaked.store(true);
      // The source counts as observed from the start, so after a promotion a differing configured
      // endpoint cannot move the entry until the 120 s have passed.
      e->setObserved(addr, now);
      e->touch(now);
      peers_[addr.bits()] = e;
    }
  }
  if (!e) {
    (*sock)->Close();
    autoCeilingReached(addr, now);
    return nullptr;
  }
  startReader(e, *sock);
  config_.log_debug("NAT: new peer {} -> {}:{} (cloaked={})", e->map_key, kLoopbackHost, (*sock)->port(), true);
  return e;
}

int Proxy::autoEntriesAtIPLocked(uint32_t ip) const {
  int n = 0;
  for (const auto& [k, p] : peers_) {
    if (!p->registered && p->remote().ip() == ip) ++n;
  }
  return n;
}

// Shares entry_refused_log_ with the peer limit and failed binds, so the dropped count in a line
// can include sources refused for those reasons.
void Proxy::autoCeilingReached(WireAddr addr, int64_t now) {
  if (uint64_t n = entry_refused_log_.Take(now)) {
    config_.log("NAT: auto-entry ceiling ({}) for {} reached, dropping {} ({} dropped)", max_auto_per_ip_,
                addr.IPString(), addr.String(), n);
  }
}

// Called with the error of a failed socket operation. Errors other than a closed connection are
// ignored, and so is shutdown, when closed sockets are expected. Once the entry is gone, the next
// RegisterPeer for the address builds a new one with a fresh socket.
void Proxy::recoverZombiePeer(const std::shared_ptr<PeerConn>& e, const Error& err) {
  if (!IsClosedConnection(err) || stopping()) return;
  std::unique_lock lock(peers_mu_);
  // Only an entry that is still in the table with its closed socket is a
  // zombie; a socket replaced by a hinted swap is not.
  auto it = peers_.find(e->remote().bits());
  auto s = e->wg_sock.load();
  if (it == peers_.end() || it->second != e || !s || !s->closed()) return;
  config_.log("NAT: zombie socket detected for {}, unregistering (next sync will recreate)", e->map_key);
  removeEntryLocked(e);
  config_.log_debug("NAT: unregistered {}", e->map_key);
}

// Moves an entry to the address a datagram came from; the caller holds peers_mu_ exclusively. The
// same entry is returned whether or not it moved. An address held by another entry is refused,
// since taking the slot would push that entry out of peers_.
std::shared_ptr<PeerConn> Proxy::roamPeerLocked(const std::shared_ptr<PeerConn>& e, WireAddr addr, int64_t now) {
  std::string key = addr.String();
  if (auto it = peers_.find(addr.bits()); it != peers_.end() && it->second != e) {
    config_.log_debug("NAT: roam {} -> {} refused (tuple occupied by guid={})", e->map_key, key, it->second->guid);
    return e;
  }
  if (e->static_endpoint) {
    // Nothing about the entry changes: the datagram is not authenticated
    // here (WireGuard checks it), and recording its source as observed
    // would send the peer's traffic there, so a few forged datagrams with
    // a live receiver index could cut the peer off.
    config_.log_debug("NAT: IP roam {} -> {} suppressed (static endpoint, guid={})", e->map_key, key, e->guid);
    return e;
  }
  std::string old_key = e->map_key;
  // Both removals depend on the old remote_addr and must come before the store. Automatic entries
  // are in neither registered index, hence the two checks.
  if (e->registered) unindexRegistered(e);
  peers_.erase(e->remote().bits());
  e->remote_addr.store(addr.bits());
  e->map_key = key;
  e->setObserved(addr, now);
  peers_[addr.bits()] = e;
  if (e->registered) indexRegistered(e);
  e->touch(now);
  config_.log_debug("NAT: IP roam {} -> {} (guid={})", old_key, key, e->guid);
  return e;
}

void Proxy::learnSessionIndex(uint32_t index, const std::shared_ptr<PeerConn>& e) {
  int64_t now = NowUnixNanos();
  std::unique_lock lock(peers_mu_);
  // Relearning a known index does not grow the map, so it evicts nothing even when the map is
  // full.
  if (!session_idx_.contains(index) && session_idx_.size() >= kMaxSessionIndexes) {
    // Full: the index learnt longest ago makes room (its session is the
    // least likely to be in use).
    auto oldest = std::min_element(session_idx_at_.begin(), session_idx_at_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest != session_idx_at_.end()) {
      // The key is read from the node that oldest points to, so session_idx_ is erased first and
      // that node last.
      session_idx_.erase(oldest->first);
      session_idx_at_.erase(oldest);
    }
  }
  auto& slot = session_idx_[index];
  if (slot != e) config_.log_debug("NAT: learned session idx={:08x} -> {} (guid={})", index, e->map_key, e->guid);
  slot = e;
  session_idx_at_[index] = now;
}

void Proxy::foreignLoopbackDatagram(uint16_t lo_port, WireAddr from, int64_t now) {
  if (uint64_t n = foreign_loopback_log_.Take(now)) {
    config_.log("NAT: dropped a datagram to lo:{} from {}: not from WireGuard ({} dropped)", lo_port, from.String(), n);
  }
}

// A shared lock is enough, as clearStall writes only atomic fields.
void Proxy::noteInboundByGUID(std::string_view guid) {
  if (guid.empty()) return;
  std::shared_lock lock(peers_mu_);
  if (auto e = firstRegisteredByGUIDLocked(guid)) e->clearStall();
}

// Reports how many initiations arrived since the last other inbound message, and when the first of
// them came. Initiations at 10 s, 15 s and 20 s give a count of 3 and a start of 10 s. An unknown
// GUID or a zero count yields the empty result.
HandshakeStallInfo Proxy::HandshakeStall(std::string_view guid) const {
  std::shared_lock lock(peers_mu_);
  auto e = firstRegisteredByGUIDLocked(guid);
  if (!e) return {};
  int n = e->inits_since_in.load();
  if (n == 0) return {};
  return {n, Time::FromUnixNanos(e->stall_since.load())};
}

std::shared_ptr<UdpSocket> Proxy::peerOutboundConnByAddr(WireAddr) const { return conn_.load(); }

// Covers registered entries only. The flag is tested before remote_cid is read because the receive
// path sets it after writing the id; without it the id could be read half written. Unlike
// RemoteCID(), a missing id is reported as nullopt, not as zero bytes.
std::optional<ConnectionID> Proxy::peerRemoteCID(WireAddr addr) const {
  std::shared_lock lock(peers_mu_);
  auto it = registered_by_addr_.find(addr.bits());
  if (it == registered_by_addr_.end() || !it->second->has_remote_cid.load()) return std::nullopt;
  return it->second->remote_cid;
}

}  // namespace palvenor::connproxy
