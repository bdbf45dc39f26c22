#include "intern/wireguard/sync_plan.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "intern/logging/logging.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kAreaWg = "wireguard";

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.bytes().data(), sizeof(h));
    return h;
  }
};

// The device side of the peer plan: key texts parsed once, each with the
// device's record for it.
class DeviceKeys : public peerplan::DeviceView {
 public:
  // expected: how many keys the plan will ask for, at most.
  DeviceKeys(const Device& dev, size_t expected) {
    on_device_.reserve(dev.peers.size());
    for (const auto& p : dev.peers) on_device_.emplace(p.public_key, &p);
    keys_.reserve(expected);
  }

  Result<size_t> Key(std::string_view public_key) override {
    auto key = wireguard::Key::FromBase64(public_key);
    if (!key) return Fail(key.error());
    auto it = on_device_.find(*key);
    const DevicePeer* have = it == on_device_.end() ? nullptr : it->second;
    keys_.push_back(Slot{.key = *key, .have = have,
                         .view = have ? peerplan::DevicePeerView{.last_handshake = have->last_handshake,
                                                                 .allowed_ips = have->allowed_ips.size()}
                                      : peerplan::DevicePeerView{}});
    return keys_.size() - 1;
  }
  const peerplan::DevicePeerView* Find(size_t handle) const override {
    return keys_[handle].have ? &keys_[handle].view : nullptr;
  }

  const wireguard::Key& KeyOf(size_t handle) const { return keys_[handle].key; }
  const DevicePeer* DevicePeerOf(size_t handle) const { return keys_[handle].have; }

 private:
  struct Slot {
    wireguard::Key key;
    const DevicePeer* have;
    peerplan::DevicePeerView view;
  };
  std::unordered_map<wireguard::Key, const DevicePeer*, KeyHash> on_device_;
  std::vector<Slot> keys_;
};

}  // namespace

std::string KeyShort(std::string_view key_text) {
  return std::string(key_text.substr(0, 8));
}

bool ipNetsEqual(const std::vector<IPPrefix>& a, const std::vector<IPPrefix>& b) {
  if (a.size() != b.size()) return false;
  // Every item of b must be among the items of a; order does not matter.
  if (a.size() <= 16) {
    for (const auto& x : b) {
      if (std::find(a.begin(), a.end(), x) == a.end()) return false;
    }
    return true;
  }
  std::vector<IPPrefix> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& x : b) {
    if (!std::binary_search(sorted.begin(), sorted.end(), x)) return false;
  }
  return true;
}

bool peerUnchanged(const DevicePeer& device_peer, const PeerConfig& entry) {
  if (entry.endpoint) {
    if (!device_peer.endpoint.valid()) return false;
    if (device_peer.endpoint.addr().Unmap() != entry.endpoint->addr().Unmap()) return false;
    if (device_peer.endpoint.port() != entry.endpoint->port()) return false;
  }
  if (entry.replace_allowed_ips && !ipNetsEqual(device_peer.allowed_ips, entry.allowed_ips)) return false;
  if (entry.persistent_keepalive && device_peer.persistent_keepalive != *entry.persistent_keepalive) return false;
  return true;
}

Result<SyncPlan> PlanDeviceWrite(const models::Config& cfg, const Device& dev, const PeerMethods& methods,
                                 const ResolvedEndpoints& endpoints, Time now, std::string_view active_relay) {
  SyncPlan plan;
  auto priv = Key::FromBase64(cfg.Wireguard.PrivateKey);
  if (!priv) return Failf("error parsing private key: {}", priv.error().text());
  if (*priv != dev.private_key) plan.write.private_key = *priv;

  const models::Wireguard& wg = cfg.Wireguard;
  DeviceKeys keys(dev, (wg.Peers ? wg.Peers->size() : 0) + (wg.Servers ? wg.Servers->size() : 0));
  auto wanted = peerplan::PlanPeerSet(
      {.cfg = cfg, .states = methods, .endpoints = endpoints, .now = now, .active_relay = active_relay}, keys);
  if (!wanted) return Fail(wanted.error());

  std::unordered_set<Key, KeyHash> named;
  named.reserve(dev.peers.size() + wanted->size());
  plan.write.peers.reserve(wanted->size());
  for (auto& want : *wanted) {
    named.insert(keys.KeyOf(want.key));
    PeerConfig entry{.public_key = keys.KeyOf(want.key),
                     .update_only = want.on_device,
                     .endpoint = want.endpoint,
                     .persistent_keepalive = want.keepalive,
                     .replace_allowed_ips = want.replace_allowed_ips,
                     .allowed_ips = std::move(want.allowed_ips)};
    if (const DevicePeer* have = keys.DevicePeerOf(want.key); have != nullptr && peerUnchanged(*have, entry)) {
      if (!want.hub) logging::Tracef(kAreaWg, "WGConfigUpdate: peer {} unchanged, skipping set_peer", want.peer->Name);
      ++plan.unchanged;
      continue;
    }
    plan.write.peers.push_back(std::move(entry));
  }

  // Everything else on the device goes: peers the server no longer lists,
  // inactive peers, hubs without an endpoint, peers added by hand.
  for (const auto& p : dev.peers) {
    if (named.contains(p.public_key)) continue;
    plan.write.peers.push_back(PeerConfig{.public_key = p.public_key, .remove = true});
    ++plan.removals;
  }
  return plan;
}

}  // namespace palvenor::wireguard
