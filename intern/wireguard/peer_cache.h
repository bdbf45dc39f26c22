// The device-peer cache: what the WireGuard device holds for each peer key,
// without a device read per question.
//
// One process-wide WgPeersCacheManager keeps the device's peer records by the
// base64 text of their public key. A getter re-reads the device when the
// cache is older than 100 ms or was invalidated; every write of this package
// to the device invalidates it (under the device lock), so a reader never
// decides on data older than our own last write. Entries are replaced on each
// refresh and never removed: a peer that left the device keeps its last
// record for the life of the process.
//
// Lock order: the refresh mutex, then the device lock (lifecycle.h), then
// the cache's own lock. Code that holds the device lock must not call the
// getters or Update (they take the device lock themselves); it may call
// Invalidate.
//
// Records hold the preshared key; a copy that leaves the daemon goes through
// WithoutSecrets first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

inline constexpr std::string_view kPeerNotFound = "peer not found";

using DevicePeerMap = std::unordered_map<std::string, DevicePeer>;

// The record with its preshared key zeroed, for RPC replies and anything
// else that leaves the daemon.
DevicePeer WithoutSecrets(DevicePeer peer);
DevicePeerMap WithoutSecrets(DevicePeerMap peers);

// The peers of the named device, read through one control connection. Takes
// no lock; callers do.
Result<std::vector<DevicePeer>> GetIfcPeers(std::string_view name);

class WgPeersCacheManager {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{100};

  // Re-reads the device now (device lock shared, then the cache lock). On
  // failure the cache keeps its contents and the error is returned.
  Status Update();
  // Update when the contents are older than kMaxAge or invalidated. A
  // failed read is not repeated within kMaxAge (unless invalidated): while
  // the device is down the getters answer from the last good contents.
  void EnsureFreshCache();
  // Makes the next getter re-read the device. Safe under the device lock.
  void Invalidate();

  // The cached record, or the error "peer not found".
  Result<DevicePeer> GetWgPeerCached(std::string_view key);
  // The cached last handshake; the zero time when the key is not cached.
  Time GetWgPeerLastHandshake(std::string_view key);
  // A copy of every cached record.
  DevicePeerMap GetAllWgPeers();
  // The record read live from the device (no cache, no device lock), the
  // device error, or "peer not found".
  Result<DevicePeer> GetWgPeer(std::string_view key);

  // Successful device reads so far (tests and benchmarks).
  uint64_t Refreshes() const;
  // Invalidations and clears so far: moves with every write of this
  // process to the device's peers, so that a reader holding its own copy of
  // a device read knows when the copy may be out of date.
  uint64_t Invalidations() const { return invalidations_.load(std::memory_order_acquire); }
  // Forgets every record; the next getter reads the device afresh.
  void Clear();

 private:
  Status RefreshLocked();  // caller holds refresh_mu_
  bool Fresh() const;

  std::mutex refresh_mu_;  // one refresh at a time; the others then find it fresh
  mutable std::shared_mutex mu_;
  DevicePeerMap peers_;
  std::chrono::steady_clock::time_point updated_{};
  bool valid_ = false;
  std::chrono::steady_clock::time_point failed_at_{};
  bool failed_recently_ = false;
  uint64_t refreshes_ = 0;
  std::atomic<uint64_t> invalidations_{0};
};

// The process-wide cache, created on first use and refreshed when stale.
WgPeersCacheManager& GetWgPeerCacheManager();
// Invalidates the process-wide cache without refreshing it; every write of
// this package calls it under the device lock.
void InvalidateWgPeerCache();
// Empties the process-wide cache without reading the device. Replacing the
// control interface (SetControl) does this: records read from one device
// say nothing of the next one.
void ClearWgPeerCache();
// The process-wide cache's Invalidations(), without a refresh.
uint64_t WgPeerCacheInvalidations();
// Every peer of the tunnel interface read live from the device in one read
// (no cache, no device lock), by the base64 text of its key.
Result<DevicePeerMap> GetAllWgPeersLive();
// The last whole-device read of an interface that the device write step
// took with the device lock held for writing and followed by no write: the
// write step reads the whole device on every pass anyway, and a reader
// later in the same pass (the routes update) takes that read instead of a
// second one. KeepDeviceRead stores it with WgPeerCacheInvalidations() as
// it was before the read; SharedDeviceRead gives it back while that count
// is unchanged (no write of this process to the peers since) and the read
// is at most max_age old, else null; it hands the read over once. A change
// another program makes to the device is seen by the next pass's read.
void KeepDeviceRead(std::shared_ptr<const Device> dev, uint64_t invalidations);
std::shared_ptr<const Device> SharedDeviceRead(std::string_view name, std::chrono::milliseconds max_age);
// GetWgPeerCacheManager().GetWgPeerLastHandshake(key).
Time GetWgPeerLastHandshake(std::string_view key);
// GetWgPeerCacheManager().GetAllWgPeers().
DevicePeerMap GetWgPeersCache();

}  // namespace palvenor::wireguard
