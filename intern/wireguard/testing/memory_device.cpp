/*
 * Keeps one device record behind a mutex and merges configuration writes into it. Reads return
 * copies, so a caller's result never changes under it. A write holds the lock from the name check
 * to its last peer entry, so a concurrent reader sees it whole or not at all.
 */
#include "intern/wireguard/testing/memory_device.h"

#include <algorithm>

namespace palvenor::wireguard::testing {

Result<Device> MemoryDevice::GetDevice(std::string_view name) {
  ++reads;
  std::lock_guard lock(mu_);
  if (gone_ || name != dev_.name) return Fail("no such device");
  return dev_;
}

Status MemoryDevice::ConfigureDevice(std::string_view name, const DeviceConfig& cfg) {
  // A rejected config returns before the counter, while a write to a missing device still counts.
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
  // Entries apply in order, so a later entry for the same key builds on the earlier one.
  for (const auto& pc : cfg.peers) {
    auto it = std::find_if(dev_.peers.begin(), dev_.peers.end(),
                           [&](const DevicePeer& p) { return p.public_key == pc.public_key; });
    if (pc.remove) {
      if (it != dev_.peers.end()) dev_.peers.erase(it);
      continue;
    }
    if (it == dev_.peers.end()) {
      if (pc.update_only) continue;
      dev_.peers.push_back(DevicePeer{.public_key = pc.public_key});
      // push_back may have moved the peers, so the iterator is taken afresh.
      it = std::prev(dev_.peers.end());
    }
    if (pc.preshared_key) it->preshared_key = *pc.preshared_key;
    if (pc.endpoint) it->endpoint = *pc.endpoint;
    if (pc.persistent_keepalive) it->persistent_keepalive = *pc.persistent_keepalive;
    // Without the flag the prefixes are added: a peer holding A that is sent B ends with both,
    // with it only B.
    if (pc.replace_allowed_ips) it->allowed_ips.clear();
    for (const auto& ip : pc.allowed_ips) {
      if (std::find(it->allowed_ips.begin(), it->allowed_ips.end(), ip) == it->allowed_ips.end()) {
        it->allowed_ips.push_back(ip);
      }
    }
  }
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
