#include "intern/wireguard/sync.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/resolve.h"
#include "intern/wireguard/sync_plan.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kArea = "wireguard";

// The endpoint texts the plan may look up: those of the records the proxy
// does not carry (a carried one gets its loopback endpoint or none), as
// the peer plan picks them (peerplan::PeerEndpoint).
std::vector<std::string> EndpointTexts(const models::Config& cfg, const PeerMethods& facts,
                                       const peerplan::ProxyPorts& proxy) {
  std::vector<std::string> texts;
  const auto& wg = cfg.Wireguard;
  if (wg.Servers) {
    for (const auto& hub : *wg.Servers) {
      if (!hub.Endpoint.empty() && !proxy.Of(hub).running) texts.push_back(hub.Endpoint);
    }
  }
  if (wg.Peers) {
    for (const auto& p : *wg.Peers) {
      if (proxy.Of(p).running) continue;
      auto it = facts.find(p.NodeID);
      std::string ep = peerplan::PeerEndpoint(p, it == facts.end() ? nullptr : &it->second);
      if (!ep.empty()) texts.push_back(std::move(ep));
    }
  }
  return texts;
}

// What the store knows of every peer, and the relay host chosen to carry
// the network (empty when none); read under the store's own lock, held
// briefly and never together with the device lock.
PeerMethods CurrentPeerMethods(const stores::PeerStateManager& store, std::string& active_relay) {
  PeerMethods methods;
  store.Read([&](const stores::PeerStateMap& peers) {
    methods.reserve(peers.size());
    for (const auto& [id, state] : peers) {
      methods.emplace(id, peerplan::FactsOf(state));
      if (state.IsActiveRelay && state.ConnectMethod == stores::ConnectionState::RHost) active_relay = id;
    }
  });
  return methods;
}

}  // namespace

Status WGConfigUpdate(const models::Config& cfg, const stores::PeerStateManager& states,
                      const peerplan::ProxyPorts& proxy) {
  // Name lookups happen before the lock: a slow resolver must not stall
  // every other writer of the device.
  std::string active_relay;
  PeerMethods methods = CurrentPeerMethods(states, active_relay);
  ResolvedEndpoints endpoints = ResolveUDPAddrs(EndpointTexts(cfg, methods, proxy));

  std::unique_lock device_lock(DeviceLock());
  std::string name = paths::WgInterface();
  // Every write of ours to the peers moves the count, and none can land
  // while the lock is held.
  const uint64_t invalidations = WgPeerCacheInvalidations();
  auto dev = GetControl().GetDevice(name);
  if (!dev) return Fail(dev.error());

  auto plan = PlanDeviceWrite(cfg, *dev, methods, endpoints, Now(), active_relay, &proxy);
  if (!plan) return Fail(plan.error());
  if (plan->empty()) {
    logging::Tracef(kArea, "WGConfigUpdate: device already matches config");
    // The device holds what was just read: the rest of the pass may use
    // the read rather than read the whole device again.
    dev->name = name;
    KeepDeviceRead(std::make_shared<const Device>(std::move(*dev)), invalidations);
    return {};
  }
  auto st = GetControl().ConfigureDevice(name, plan->write);
  // Whatever the outcome, the device may differ from what the cache holds.
  InvalidateWgPeerCache();
  if (!st) {
    logging::Tracef(kArea, "cannot configure device - {}", st.error().text());
    return st;
  }
  logging::Debugf(kArea, "WGConfigUpdate: wrote {} peer entries ({} removals, {} unchanged){}",
                  plan->write.peers.size(), plan->removals, plan->unchanged,
                  plan->write.private_key ? ", new private key" : "");
  return {};
}

Status WGCheckPort(const models::Config& cfg) {
  std::unique_lock device_lock(DeviceLock());
  DeviceConfig write;
  const std::string& text = cfg.Wireguard.ListenPort;
  if (!text.empty()) {
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) {
      logging::Tracef(kArea, "Invalid listen port '{}', using auto-assignment: {}", text,
                      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    } else if (port < 1 || port > 65535) {
      logging::Tracef(kArea, "Port {} out of valid range, using auto-assignment", port);
    } else {
      logging::Tracef(kArea, "Setting WireGuard listen port to {}", port);
      write.listen_port = static_cast<int>(port);
    }
  }
  // With no port chosen the write changes nothing; it still tells whether
  // the device can be reached.
  return GetControl().ConfigureDevice(paths::WgInterface(), write);
}

Result<int> SetListenPort(std::string_view name, int port) {
  std::unique_lock device_lock(DeviceLock());
  DeviceConfig write;
  write.listen_port = port;
  if (auto st = GetControl().ConfigureDevice(name, write); !st) return Fail(st.error());
  auto dev = GetControl().GetDevice(name);
  if (!dev) return Fail(dev.error());
  return dev->listen_port;
}

int GetListenPort(std::string_view name) {
  std::shared_lock device_lock(DeviceLock());
  auto dev = GetControl().GetDevice(name);
  return dev ? dev->listen_port : 0;
}

Result<std::string> GetLocalEndpoint(std::string_view name) {
  int port = 0;
  {
    std::shared_lock device_lock(DeviceLock());
    auto dev = GetControl().GetDevice(name);
    if (!dev) return Fail(dev.error());
    port = dev->listen_port;
  }
  IPAddr addr = hostnet::GetAddressOutbound();
  if (!addr.valid() || !addr.Is4()) return Fail("no outbound IPv4 address");
  return fmt::format("{}:{}", addr.String(), port);
}

}  // namespace palvenor::wireguard
