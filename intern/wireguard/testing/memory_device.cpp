#include "intern/wireguard/testing/memory_device.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace palvenor::wireguard::testing {

Result<Device> MemoryDevice::GetDevice(std::string_view name) {
  ++reads;
  std::lock_guard lock(mu_);
  if (gone_ || name != dev_.name) return Fail("no such device");
  return dev_;
}

Status MemoryDevice::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  if (auto st = ValidateConfig(cfg); !st) return st;
  ++writes;
  std::lock_guard lock(mu_);
  if (gone_ || name != dev_.name) return Fail("no such device");
  if (cfg.private_key) {
    dev_.private_key = *cfg.private_key;
    auto pub = cfg.private_key->PublicKey();
    dev_.public_key = pub ? *pub : Key();
  }
  if (cfg.listen_port) dev_.listen_port = *cfg.listen_port;
  if (cfg.firewall_mark) dev_.firewall_mark = *cfg.firewall_mark;
  if (cfg.replace_peers) dev_.peers.clear();
  // Index by key so that large writes stay linear, as on the real device.
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      size_t h;
      std::memcpy(&h, k.bytes().data(), sizeof(h));
      return h;
    }
  };
  std::unordered_map<Key, size_t, KeyHash> index;
  index.reserve(dev_.peers.size() + cfg.peers.size());
  for (size_t i = 0; i < dev_.peers.size(); ++i) index.emplace(dev_.peers[i].public_key, i);
  std::vector<bool> removed(dev_.peers.size(), false);
  for (const auto& pc : cfg.peers) {
    auto found = index.find(pc.public_key);
    if (pc.remove) {
      if (found != index.end()) {
        removed[found->second] = true;
        index.erase(found);
      }
      continue;
    }
    if (found == index.end()) {
      if (pc.update_only) continue;
      dev_.peers.push_back(DevicePeer{.public_key = pc.public_key});
      removed.push_back(false);
      found = index.emplace(pc.public_key, dev_.peers.size() - 1).first;
    }
    DevicePeer& p = dev_.peers[found->second];
    if (pc.preshared_key) p.preshared_key = *pc.preshared_key;
    if (pc.endpoint) p.endpoint = *pc.endpoint;
    if (pc.persistent_keepalive) p.persistent_keepalive = *pc.persistent_keepalive;
    if (pc.replace_allowed_ips) p.allowed_ips.clear();
    for (const auto& ip : pc.allowed_ips) {
      if (std::find(p.allowed_ips.begin(), p.allowed_ips.end(), ip) == p.allowed_ips.end()) {
        p.allowed_ips.push_back(ip);
      }
    }
  }
  size_t keep = 0;
  for (size_t i = 0; i < dev_.peers.size(); ++i) {
    if (removed[i]) continue;
    if (keep != i) dev_.peers[keep] = std::move(dev_.peers[i]);
    ++keep;
  }
  dev_.peers.resize(keep);
  return {};
}

Device MemoryDevice::Snapshot() const {
  std::lock_guard lock(mu_);
  return dev_;
}

void MemoryDevice::Set(Device dev) {
  std::lock_guard lock(mu_);
  dev_ = std::move(dev);
}

void MemoryDevice::SetHandshake(const Key& key, Time when) {
  std::lock_guard lock(mu_);
  for (auto& p : dev_.peers) {
    if (p.public_key == key) p.last_handshake = when;
  }
}

}  // namespace palvenor::wireguard::testing
