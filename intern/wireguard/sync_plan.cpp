#include "intern/wireguard/sync_plan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kAreaWg = "wireguard";
constexpr std::string_view kAreaRoutes = "routes";

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.bytes().data(), sizeof(h));
    return h;
  }
};

// Whole seconds, as the log lines print ages.
Duration Rounded(Duration d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// Appends the items of extra not yet in list. The device holds each prefix
// once, so a planned list with repeats would never compare equal to it and
// every pass would rewrite the peer.
void AppendUnique(std::vector<IPPrefix>& list, const std::vector<IPPrefix>& extra) {
  for (const auto& p : extra) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  }
}

// The peer's tunnel address /32 followed by its virtual devices' /32s.
std::vector<IPPrefix> BaseList(const models::Peer& p) {
  std::vector<IPPrefix> out;
  AppendUnique(out, hostnet::ParseIPList(p.SecureIP + "/32"));
  if (p.VirtualDevices) {
    for (const auto& vd : *p.VirtualDevices) {
      if (!vd.SecureIP.empty()) AppendUnique(out, hostnet::ParseIPList(vd.SecureIP + "/32"));
    }
  }
  return out;
}

bool IsSet(Time t) { return !t.IsZero(); }

}  // namespace

std::string KeyShort(std::string_view key_text) {
  return std::string(key_text.substr(0, 8));
}

std::optional<int> ParseKeepaliveSeconds(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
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

Result<SyncPlan> PlanWGConfig(const models::Config& cfg, const Device& dev, const PeerMethods& methods,
                              const ResolvedEndpoints& endpoints, Time now, std::string_view active_relay) {
  const models::Wireguard& wg = cfg.Wireguard;
  SyncPlan plan;

  auto priv = Key::FromBase64(wg.PrivateKey);
  if (!priv) return Failf("error parsing private key: {}", priv.error().text());
  if (*priv != dev.private_key) plan.write.private_key = *priv;

  std::unordered_map<Key, const DevicePeer*, KeyHash> on_device;
  on_device.reserve(dev.peers.size());
  for (const auto& p : dev.peers) on_device.emplace(p.public_key, &p);
  std::unordered_set<Key, KeyHash> wanted;
  wanted.reserve(dev.peers.size() + (wg.Peers ? wg.Peers->size() : 0) + (wg.Servers ? wg.Servers->size() : 0));

  const bool self_relay = wg.Self && wg.Self->RelayHost;
  const std::vector<IPPrefix> network = wg.Network.empty() ? std::vector<IPPrefix>{} : hostnet::ParseIPList(wg.Network);

  auto find_device = [&](const Key& k) -> const DevicePeer* {
    auto it = on_device.find(k);
    return it == on_device.end() ? nullptr : it->second;
  };
  auto resolved = [&](const std::string& text) -> const AddrPort* {
    if (text.empty()) return nullptr;
    auto it = endpoints.find(text);
    return it == endpoints.end() ? nullptr : &it->second;
  };

  // Hub servers: always wanted while they have an endpoint.
  if (wg.Servers) {
    for (const auto& hub : *wg.Servers) {
      if (hub.Endpoint.empty()) {
        logging::Debugf(kAreaWg, "skipping hub {} - no endpoint", hub.Name);
        continue;
      }
      logging::Debugf(kAreaWg, "configuring hub {} endpoint={}", hub.Name, hub.Endpoint);
      auto key = Key::FromBase64(hub.PublicKey);
      if (!key) return Failf("error parsing public key: {}", key.error().text());
      wanted.insert(*key);
      const DevicePeer* have = find_device(*key);

      PeerConfig entry;
      entry.public_key = *key;
      entry.update_only = have != nullptr;
      entry.persistent_keepalive = kDefaultKeepalive;
      if (const AddrPort* ep = resolved(hub.Endpoint)) entry.endpoint = *ep;

      std::vector<IPPrefix> base;
      AppendUnique(base, hostnet::ParseIPList(hub.SecureIP + "/32"));
      if (self_relay || have == nullptr || base.size() >= have->allowed_ips.size()) {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = std::move(base);
      } else {
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: preserving hub AllowedIPs ({} IPs)", have->allowed_ips.size());
      }

      if (have != nullptr && peerUnchanged(*have, entry)) {
        ++plan.unchanged;
        continue;
      }
      plan.write.peers.push_back(std::move(entry));
    }
  }

  // Mesh peers.
  if (wg.Peers) {
    for (const auto& peer : *wg.Peers) {
      // Activity filter.
      if (IsSet(peer.ConnectedHub)) {
        Duration age = now.Sub(peer.ConnectedHub);
        if (age > kInactivePeerAge) {
          logging::Tracef(kAreaWg, "Filtering inactive peer {} (last sync: {} ago)", peer.Name, Rounded(age));
          continue;
        }
      } else {
        std::string lower = peer.Name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("hub") == std::string::npos) {
          logging::Tracef(kAreaWg, "Filtering peer {} (no ConnectedHub timestamp)", peer.Name);
          continue;
        }
      }

      auto key = Key::FromBase64(peer.PublicKey);
      if (!key) {
        logging::Tracef(kAreaWg, "error parsing public key for peer {}: {}", peer.Name, key.error().text());
        continue;
      }
      wanted.insert(*key);
      const DevicePeer* have = find_device(*key);
      const bool handshake_set = have != nullptr && IsSet(have->last_handshake);
      const Duration handshake_age = handshake_set ? now.Sub(have->last_handshake) : Duration::zero();

      PeerConfig entry;
      entry.public_key = *key;
      entry.update_only = have != nullptr;

      // Endpoint: proxy endpoints (loopback) always; others only when the
      // peer has no current handshake, so a roamed live session is kept.
      if (const AddrPort* ep = resolved(peer.Endpoint)) {
        if (ep->addr().Unmap().IsLoopback() || have == nullptr || !handshake_set ||
            handshake_age > kEndpointRefreshAge) {
          entry.endpoint = *ep;
        }
      }

      auto base_with_network = [&] {
        std::vector<IPPrefix> list = BaseList(peer);
        const bool carries = active_relay.empty() || peer.NodeID == active_relay;
        if (peer.RelayHost && !wg.Network.empty() && carries) AppendUnique(list, network);
        return list;
      };

      // Allowed IPs and keepalive: the first rule that applies.
      if (self_relay) {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = BaseList(peer);
        if (!peer.IsOnline(now)) entry.persistent_keepalive = std::chrono::seconds(0);
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host, /32 for {}", peer.Name);
      } else if (auto m = methods.find(peer.NodeID);
                 peer.RelayHost && m != methods.end() && m->second == stores::ConnectionState::Dead) {
        // A relay host the connection check found gone carries no relayed
        // traffic until it answers again: its own addresses only.
        entry.replace_allowed_ips = true;
        entry.allowed_ips = BaseList(peer);
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host {} is not answering, /32 only", peer.Name);
      } else if (handshake_set && handshake_age <= kDirectHandshakeAge) {
        std::vector<IPPrefix> base = BaseList(peer);
        if (base.size() < have->allowed_ips.size()) {
          logging::Tracef(kAreaRoutes, "WGConfigUpdate: preserving peer {} AllowedIPs (has {} IPs, base {})", peer.Name,
                          have->allowed_ips.size(), base.size());
        } else {
          entry.replace_allowed_ips = true;
          entry.allowed_ips = base_with_network();
          logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} direct (handshake {} ago)", peer.Name,
                          Rounded(handshake_age));
        }
      } else if (have != nullptr && !handshake_set && !have->allowed_ips.empty()) {
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} awaiting first handshake, preserving AllowedIPs",
                        peer.Name);
      } else if (auto m = methods.find(peer.NodeID);
                 m != methods.end() && (m->second == stores::ConnectionState::Direct ||
                                        m->second == stores::ConnectionState::Local ||
                                        m->second == stores::ConnectionState::RHost)) {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = base_with_network();
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} reachable ({}), setting base AllowedIPs", peer.Name,
                        m->second);
      } else if (peer.RelayHost && !wg.Network.empty()) {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = base_with_network();
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host {}, setting /32+/18 (no handshake)", peer.Name);
      } else {
        // Relayed or dead: the relay host that carries the network subnet
        // takes this peer's traffic.
        entry.replace_allowed_ips = true;
        entry.allowed_ips.clear();
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} relay (no handshake)", peer.Name);
      }

      if (entry.replace_allowed_ips && entry.allowed_ips.empty()) {
        entry.persistent_keepalive = std::chrono::seconds(0);
      } else if (!entry.persistent_keepalive && !peer.PersistentKeepalive.empty()) {
        int secs = ParseKeepaliveSeconds(peer.PersistentKeepalive).value_or(kDefaultKeepalive.count());
        if (secs > 0) entry.persistent_keepalive = std::chrono::seconds(secs);
      }

      if (have != nullptr && peerUnchanged(*have, entry)) {
        logging::Tracef(kAreaWg, "WGConfigUpdate: peer {} unchanged, skipping set_peer", peer.Name);
        ++plan.unchanged;
        continue;
      }
      plan.write.peers.push_back(std::move(entry));
    }
  }

  // Everything else on the device goes: peers the server no longer lists,
  // inactive peers, hubs without an endpoint, peers added by hand.
  for (const auto& p : dev.peers) {
    if (wanted.contains(p.public_key)) continue;
    plan.write.peers.push_back(PeerConfig{.public_key = p.public_key, .remove = true});
    ++plan.removals;
  }
  return plan;
}

}  // namespace palvenor::wireguard
