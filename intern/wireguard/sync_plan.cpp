/*
 * Compares the wanted peers with one reading of the device and collects only the differences.
 * PlanDeviceWrite lends a DeviceKeys to peerplan::Plan, which passes in key texts and gets integer
 * handles back; each wanted entry carries its handle, which leads to the parsed key and the
 * device's record. Fetching a record through TakeDevicePeer also marks it, so every wanted entry
 * must be visited before the last loop removes the unmarked peers. The device itself is not
 * touched here.
 */
#include "intern/wireguard/sync_plan.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "intern/logging/logging.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kAreaWg = "wireguard";

struct KeyHash {
  // Public key bytes are already spread evenly, so the leading sizeof(size_t) bytes serve as the
  // hash. Copying them with memcpy avoids a misaligned read.
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.bytes().data(), sizeof(h));
    return h;
  }
};

// The device side of the peer plan: key texts parsed once, each with the
// device's record for it; and which device peers the plan named.
class DeviceKeys : public peerplan::DeviceView {
 public:
  // expected: how many keys the plan will ask for, at most.
  DeviceKeys(const Device& dev, size_t expected) : dev_(dev), named_(dev.peers.size(), 0) {
    on_device_.reserve(dev.peers.size());
    for (size_t i = 0; i < dev.peers.size(); ++i) on_device_.emplace(dev.peers[i].public_key, i);
    // Find returns pointers into keys_. Reserving room for the expected count keeps them valid
    // while more keys are added; going past it may move the slots.
    keys_.reserve(expected);
  }

  Result<size_t> Key(std::string_view public_key) override {
    auto key = wireguard::Key::FromBase64(public_key);
    if (!key) return Fail(key.error());
    auto it = on_device_.find(*key);
    // A key the device lacks still gets a slot and a handle, with device_index left at kNone, so
    // Find answers nullptr for it. Asking twice for one key gives two handles to the same device
    // peer.
    Slot slot{.key = *key};
    if (it != on_device_.end()) {
      const DevicePeer& have = dev_.peers[it->second];
      slot.device_index = it->second;
      slot.view = {.last_handshake = have.last_handshake, .allowed_ips = have.allowed_ips.size()};
    }
    keys_.push_back(slot);
    return keys_.size() - 1;
  }
  const peerplan::DevicePeerView* Find(size_t handle) const override {
    return keys_[handle].device_index != kNone ? &keys_[handle].view : nullptr;
  }

  const wireguard::Key& KeyOf(size_t handle) const { return keys_[handle].key; }
  // The device's record of the key, marked as named by the plan; nullptr
  // when the device has none.
  const DevicePeer* TakeDevicePeer(size_t handle) {
    const size_t i = keys_[handle].device_index;
    if (i == kNone) return nullptr;
    named_[i] = 1;
    return &dev_.peers[i];
  }
  bool Named(size_t device_index) const { return named_[device_index] != 0; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Slot {
    wireguard::Key key;
    size_t device_index = kNone;
    peerplan::DevicePeerView view;
  };
  // Held by reference and indexed by position, so the Device must outlive this object and its
  // peers must keep their order.
  const Device& dev_;
  std::unordered_map<wireguard::Key, size_t, KeyHash> on_device_;
  std::vector<Slot> keys_;
  std::vector<char> named_;  // by device peer index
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
  // Longer lists are sorted once in a copy, as a is const. For 40 prefixes each lookup then takes
  // about six comparisons instead of up to 40.
  std::vector<IPPrefix> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& x : b) {
    if (!std::binary_search(sorted.begin(), sorted.end(), x)) return false;
  }
  return true;
}

bool peerUnchanged(const DevicePeer& device_peer, const PeerConfig& entry) {
  if (entry.endpoint) {
    // A device peer with no valid endpoint counts as changed once the entry names one.
    if (!device_peer.endpoint.valid()) return false;
    if (device_peer.endpoint.addr().Unmap() != entry.endpoint->addr().Unmap()) return false;
    if (device_peer.endpoint.port() != entry.endpoint->port()) return false;
  }
  if (entry.replace_allowed_ips && !ipNetsEqual(device_peer.allowed_ips, entry.allowed_ips)) return false;
  // Zero is a set value: 25 s on the device against 0 in the entry is a change, while an unset
  // keepalive is not compared.
  if (entry.persistent_keepalive && device_peer.persistent_keepalive != *entry.persistent_keepalive) return false;
  return true;
}

Result<SyncPlan> PlanDeviceWrite(const models::Config& cfg, const Device& dev, const PeerMethods& methods,
                                 const ResolvedEndpoints& endpoints, Time now, std::string_view active_relay,
                                 const peerplan::ProxyPorts* proxy) {
  SyncPlan plan;
  auto priv = Key::FromBase64(cfg.Wireguard.PrivateKey);
  if (!priv) return Failf("error parsing private key: {}", priv.error().text());
  // Stays unset when the keys match, because SyncPlan::empty() counts a set private key as
  // something to write.
  if (*priv != dev.private_key) plan.write.private_key = *priv;

  const models::Wireguard& wg = cfg.Wireguard;
  DeviceKeys keys(dev, (wg.Peers ? wg.Peers->size() : 0) + (wg.Servers ? wg.Servers->size() : 0));
  auto wanted = peerplan::Plan(
      {.cfg = cfg, .states = methods, .endpoints = endpoints, .now = now, .active_relay = active_relay, .proxy = proxy},
      keys);
  if (!wanted) return Fail(wanted.error());

  // For example, with A, B and C on the device and A (unchanged) and D wanted, the write holds D,
  // then removals of B and C: unchanged is 1 and removals is 2.
  for (auto& want : *wanted) {
    // This must come before the unchanged check: a matching peer is left out of the write but
    // still needs its mark, or the removal loop would delete it.
    const DevicePeer* have = keys.TakeDevicePeer(want.key);
    PeerConfig entry{.public_key = keys.KeyOf(want.key),
                     .update_only = want.on_device,
                     .endpoint = want.endpoint,
                     .persistent_keepalive = want.keepalive,
                     .replace_allowed_ips = want.replace_allowed_ips,
                     .allowed_ips = std::move(want.allowed_ips)};
    if (have != nullptr && peerUnchanged(*have, entry)) {
      if (!want.hub) logging::Tracef(kAreaWg, "WGConfigUpdate: peer {} unchanged, skipping set_peer", want.peer->Name);
      ++plan.unchanged;
      continue;
    }
    plan.write.peers.push_back(std::move(entry));
  }

  // Everything else on the device goes: peers the server no longer lists,
  // inactive peers, hubs without an endpoint, peers added by hand.
  for (size_t i = 0; i < dev.peers.size(); ++i) {
    if (keys.Named(i)) continue;
    plan.write.peers.push_back(PeerConfig{.public_key = dev.peers[i].public_key, .remove = true});
    ++plan.removals;
  }
  return plan;
}

}  // namespace palvenor::wireguard
