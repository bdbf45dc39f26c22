/*
 * Answers questions about the device's peers from a map filled by whole-device reads, and
 * separately holds one complete device read for a later step to pick up. A cached getter first
 * runs EnsureFreshCache, which reads the device if needed, and then looks in the map under the
 * shared lock. Both stores depend on the same invalidation counter: a write bumps it, which makes
 * the map stale and the held read unusable.
 */
#include "intern/wireguard/peer_cache.h"

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::wireguard {

DevicePeer WithoutSecrets(DevicePeer peer) {
  peer.preshared_key = Key();
  return peer;
}

DevicePeerMap WithoutSecrets(DevicePeerMap peers) {
  // The map was taken by value, so only this copy loses its preshared keys.
  for (auto& [key, peer] : peers) peer.preshared_key = Key();
  return peers;
}

Result<std::vector<DevicePeer>> GetIfcPeers(std::string_view name) {
  auto dev = GetControl().GetDevice(name);
  if (!dev) return Fail(dev.error());
  return std::move(dev->peers);
}

bool WgPeersCacheManager::Fresh() const {
  std::shared_lock lock(mu_);
  auto now = MonotonicNow();
  // A recent failure counts as fresh too. If a read fails at 0 ms, a question at 60 ms is answered
  // from the old contents without a read, and one at 150 ms tries the device again.
  return (valid_ && now - updated_ <= kMaxAge) || (failed_recently_ && now - failed_at_ <= kMaxAge);
}

Status WgPeersCacheManager::RefreshLocked() {
  // Held until the new records are stored. Writers invalidate while they hold this lock
  // exclusively, so an invalidation can't fall between the read and `valid_ = true` and be
  // overwritten by it.
  std::shared_lock device(DeviceLock());
  auto peers = GetIfcPeers(paths::WgInterface());
  std::unique_lock lock(mu_);
  if (!peers) {
    failed_at_ = MonotonicNow();
    failed_recently_ = true;
    return Fail(peers.error());
  }
  failed_recently_ = false;
  for (auto& p : *peers) {
    // Taken before the record is moved from in the next line.
    std::string key = p.public_key.Base64();
    peers_.insert_or_assign(std::move(key), std::move(p));
  }
  updated_ = MonotonicNow();
  valid_ = true;
  ++refreshes_;
  return {};
}

Status WgPeersCacheManager::Update() {
  std::lock_guard refresh(refresh_mu_);
  return RefreshLocked();
}

void WgPeersCacheManager::EnsureFreshCache() {
  if (Fresh()) return;
  std::lock_guard refresh(refresh_mu_);
  // Another caller may have refreshed while this one waited.
  if (Fresh()) return;
  (void)RefreshLocked();
}

void WgPeersCacheManager::Invalidate() {
  std::unique_lock lock(mu_);
  valid_ = false;
  // Without this, a failure less than 100 ms old would keep Fresh() true and the invalidation
  // would have no effect.
  failed_recently_ = false;
  invalidations_.fetch_add(1, std::memory_order_release);
}

// A failed refresh isn't reported here: the lookup goes on with whatever the map holds, so "peer
// not found" can also mean that the device couldn't be read.
Result<DevicePeer> WgPeersCacheManager::GetWgPeerCached(std::string_view key) {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  auto it = peers_.find(std::string(key));
  if (it == peers_.end()) return Fail(std::string(kPeerNotFound));
  return it->second;
}

Time WgPeersCacheManager::GetWgPeerLastHandshake(std::string_view key) {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  auto it = peers_.find(std::string(key));
  return it == peers_.end() ? Time() : it->second.last_handshake;
}

DevicePeerMap WgPeersCacheManager::GetAllWgPeers() {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  return peers_;
}

Result<DevicePeer> WgPeersCacheManager::GetWgPeer(std::string_view key) {
  auto peers = GetIfcPeers(paths::WgInterface());
  if (!peers) return Fail(peers.error());
  for (auto& p : *peers) {
    if (p.public_key.Base64() == key) return std::move(p);
  }
  return Fail(std::string(kPeerNotFound));
}

uint64_t WgPeersCacheManager::Refreshes() const {
  std::shared_lock lock(mu_);
  return refreshes_;
}

namespace {
WgPeersCacheManager& Instance() {
  // Never destroyed: tasks may still ask while the process ends.
  static WgPeersCacheManager* cache = new WgPeersCacheManager();
  return *cache;
}
}  // namespace

void WgPeersCacheManager::Clear() {
  std::unique_lock lock(mu_);
  peers_.clear();
  valid_ = false;
  failed_recently_ = false;
  invalidations_.fetch_add(1, std::memory_order_release);
}

WgPeersCacheManager& GetWgPeerCacheManager() {
  // Each cached getter checks again by itself; normally that second check finds the cache fresh
  // and costs one shared lock.
  Instance().EnsureFreshCache();
  return Instance();
}

void InvalidateWgPeerCache() { Instance().Invalidate(); }

void ClearWgPeerCache() { Instance().Clear(); }

uint64_t WgPeerCacheInvalidations() { return Instance().Invalidations(); }

Result<DevicePeerMap> GetAllWgPeersLive() {
  auto peers = GetIfcPeers(paths::WgInterface());
  if (!peers) return Fail(peers.error());
  DevicePeerMap out;
  out.reserve(peers->size());
  for (auto& p : *peers) {
    std::string key = p.public_key.Base64();
    // The first record of a key, as a search of the list finds it.
    out.try_emplace(std::move(key), std::move(p));
  }
  return out;
}

namespace {

// Holds at most one read; a newer one replaces it, whatever its interface.
struct KeptRead {
  std::mutex mu;
  std::shared_ptr<const Device> dev;  // guarded by mu
  uint64_t invalidations = 0;
  std::chrono::steady_clock::time_point at{};
};

KeptRead& Kept() {
  static KeptRead* kept = new KeptRead();  // never destroyed, like the cache
  return *kept;
}

}  // namespace

void KeepDeviceRead(std::shared_ptr<const Device> dev, uint64_t invalidations) {
  KeptRead& k = Kept();
  std::lock_guard lock(k.mu);
  k.dev = std::move(dev);
  k.invalidations = invalidations;
  k.at = MonotonicNow();
}

std::shared_ptr<const Device> SharedDeviceRead(std::string_view name, std::chrono::milliseconds max_age) {
  KeptRead& k = Kept();
  std::lock_guard lock(k.mu);
  if (!k.dev || k.dev->name != name) return nullptr;
  // If the count was 7 before the read and a write has made it 8, the read may predate that write
  // and is withheld. The call is a plain atomic load, so it takes no cache lock while k.mu is
  // held.
  if (k.invalidations != WgPeerCacheInvalidations()) return nullptr;
  const auto now = MonotonicNow();
  // A read stamped later than now is treated as expired as well. Only expiry frees the device
  // here; a wrong name or count leaves it in place until it is replaced.
  if (now < k.at || now - k.at > max_age) {
    k.dev.reset();
    return nullptr;
  }
  // Handed over once: the read of a thousand peers is not kept resident
  // between passes.
  return std::move(k.dev);
}

Time GetWgPeerLastHandshake(std::string_view key) { return GetWgPeerCacheManager().GetWgPeerLastHandshake(key); }

DevicePeerMap GetWgPeersCache() { return GetWgPeerCacheManager().GetAllWgPeers(); }

}  // namespace palvenor::wireguard
