#include "intern/wireguard/sync.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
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

// The facts of every peer in the store's order (by node id), as the last
// quiet plan read them: compared in step with the store's map, with no
// lookup per peer.
using OrderedFacts = std::vector<std::pair<std::string, peerplan::PeerFacts>>;

OrderedFacts FactsInOrder(const PeerMethods& methods) {
  OrderedFacts out(methods.begin(), methods.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

PeerMethods MethodsOf(const OrderedFacts& facts) {
  PeerMethods out;
  out.reserve(facts.size());
  for (const auto& [id, f] : facts) out.emplace(id, f);
  return out;
}

// Whether the store holds exactly facts and active_relay (what
// CurrentPeerMethods would give).
bool SamePeerMethods(const stores::PeerStateManager& store, const OrderedFacts& facts,
                     const std::string& active_relay) {
  return store.Read([&](const stores::PeerStateMap& peers) {
    if (peers.size() != facts.size()) return false;
    std::string_view relay;
    auto want = facts.begin();
    for (const auto& [id, state] : peers) {  // std::map: ascending ids, as facts
      const auto& [want_id, f] = *want++;
      if (id != want_id || f.state != state.ConnectMethod || f.learned_endpoint != state.LearnedEndpoint ||
          f.learned_over != state.LearnedOver) {
        return false;
      }
      if (state.IsActiveRelay && state.ConnectMethod == stores::ConnectionState::RHost) relay = id;
    }
    return relay == active_relay;
  });
}

// How the plan's clock rules read every mesh peer of cfg at now, in the
// configuration's order.
void ContactAges(const models::Config& cfg, Time now, std::vector<peerplan::ContactAge>& out) {
  out.clear();
  if (!cfg.Wireguard.Peers) return;
  out.reserve(cfg.Wireguard.Peers->size());
  for (const auto& p : *cfg.Wireguard.Peers) out.push_back(peerplan::AgeOfContact(p, now));
}

// What the device write's plan reads of a device at a given time: the
// private key, and for every peer its key, endpoint, keepalive, allowed IPs
// and how its last handshake's age reads (peers in key order, since the
// device lists them in any order). Counters and preshared keys are left
// out: the plan never looks at them.
struct DeviceSide {
  struct Peer {
    uint64_t order = 0;  // the key's first eight bytes: sorts without a byte-wise compare
    Key key;
    AddrPort endpoint;
    int64_t keepalive = 0;
    peerplan::HandshakeAge handshake = peerplan::HandshakeAge::kNone;
    uint32_t first_ip = 0;  // into ips
    uint32_t ip_count = 0;
    bool operator==(const Peer&) const = default;
  };
  Key private_key;
  std::vector<Peer> peers;
  std::vector<IPPrefix> ips;
  bool operator==(const DeviceSide&) const = default;

  // Fills this from dev (keeping the buffers' capacity).
  void Read(const Device& dev, Time now) {
    private_key = dev.private_key;
    peers.clear();
    ips.clear();
    peers.reserve(dev.peers.size());
    for (const DevicePeer& p : dev.peers) {
      uint64_t order = 0;
      std::memcpy(&order, p.public_key.bytes().data(), sizeof order);
      peers.push_back(Peer{.order = order,
                           .key = p.public_key,
                           .endpoint = p.endpoint,
                           .keepalive = p.persistent_keepalive.count(),
                           .handshake = peerplan::AgeOfHandshake(p.last_handshake, now),
                           .first_ip = static_cast<uint32_t>(ips.size()),
                           .ip_count = static_cast<uint32_t>(p.allowed_ips.size())});
      ips.insert(ips.end(), p.allowed_ips.begin(), p.allowed_ips.end());
    }
    std::sort(peers.begin(), peers.end(),
              [](const Peer& a, const Peer& b) { return a.order != b.order ? a.order < b.order : a.key < b.key; });
  }
  // The same peers with the same values (allowed IPs in the same order).
  bool Same(const DeviceSide& o) const {
    if (private_key != o.private_key || peers.size() != o.peers.size()) return false;
    for (size_t i = 0; i < peers.size(); ++i) {
      const Peer& a = peers[i];
      const Peer& b = o.peers[i];
      if (a.key != b.key || a.endpoint != b.endpoint || a.keepalive != b.keepalive || a.handshake != b.handshake ||
          a.ip_count != b.ip_count ||
          !std::equal(ips.begin() + a.first_ip, ips.begin() + a.first_ip + a.ip_count, o.ips.begin() + b.first_ip)) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

// The inputs of the last plan that found nothing to write. The plan is a
// pure function of its inputs (peer_set.h), and reads the clock only
// through the age classes: a pass whose inputs are all the same, read at
// its own time, gets the same empty plan, so it is not made again. The
// snapshot is held weakly: a live one is the very record planned from (it
// never changes), a freed one never matches.
struct DeviceWriteMemo::State {
  mutable std::mutex mu;  // taken before the device lock, by WGConfigUpdate alone
  bool valid = false;
  std::weak_ptr<const models::Config> cfg;
  OrderedFacts facts;
  std::string active_relay;
  peerplan::ProxyPorts proxy;
  std::vector<peerplan::ContactAge> contacts;
  ResolvedEndpoints endpoints;     // every text the plan looked up
  std::vector<std::string> names;  // the texts among them that name a host
  DeviceSide device;
  // Buffers of the current pass, kept for their capacity.
  std::vector<peerplan::ContactAge> contacts_now;
  DeviceSide device_now;
  uint64_t skipped = 0;
};

DeviceWriteMemo::DeviceWriteMemo() : state_(std::make_unique<State>()) {}
DeviceWriteMemo::~DeviceWriteMemo() = default;

uint64_t DeviceWriteMemo::Skipped() const {
  std::lock_guard lock(state_->mu);
  return state_->skipped;
}

namespace {

// The answers endpoints holds for names (a name that did not resolve has
// none).
ResolvedEndpoints AnswersFor(const ResolvedEndpoints& endpoints, const std::vector<std::string>& names) {
  ResolvedEndpoints out;
  for (const auto& n : names) {
    if (auto it = endpoints.find(n); it != endpoints.end()) out.emplace(n, it->second);
  }
  return out;
}

// The device write itself, once the inputs are read: plan on the device as
// read now (device lock held for writing) and write the plan.
Status PlanAndWrite(const models::Config& cfg, const PeerMethods& methods, const ResolvedEndpoints& endpoints,
                    const std::string& active_relay, const peerplan::ProxyPorts& proxy, Time now, Device& dev,
                    const std::string& name, bool& planned_empty) {
  planned_empty = false;
  auto plan = PlanDeviceWrite(cfg, dev, methods, endpoints, now, active_relay, &proxy);
  if (!plan) return Fail(plan.error());
  if (plan->empty()) {
    planned_empty = true;
    logging::Tracef(kArea, "WGConfigUpdate: device already matches config");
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

// The device holds what was just read and nothing was written: the rest of
// the pass may use the read rather than read the whole device again.
void HandOver(Device&& dev, const std::string& name, uint64_t invalidations) {
  dev.name = name;
  KeepDeviceRead(std::make_shared<const Device>(std::move(dev)), invalidations);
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
  bool empty = false;
  auto st = PlanAndWrite(cfg, methods, endpoints, active_relay, proxy, Now(), *dev, name, empty);
  if (st && empty) HandOver(std::move(*dev), name, invalidations);
  return st;
}

Status WGConfigUpdate(const std::shared_ptr<const models::Config>& snapshot, const stores::PeerStateManager& states,
                      const peerplan::ProxyPorts& proxy, DeviceWriteMemo& memo) {
  const models::Config& cfg = *snapshot;
  DeviceWriteMemo::State& q = *memo.state_;
  std::lock_guard quiet_lock(q.mu);
  const Time now = Now();

  // The inputs other than the device, compared with the last quiet plan's.
  bool same = q.valid && q.cfg.lock() == snapshot && q.proxy == proxy &&
              SamePeerMethods(states, q.facts, q.active_relay);
  if (same) {
    ContactAges(cfg, now, q.contacts_now);
    same = q.contacts_now == q.contacts;
  }
  // Host names are asked again every pass: their answers may move. The
  // literal addresses among the texts are the same texts as last time.
  bool answers_moved = false;
  if (same && !q.names.empty()) {
    ResolvedEndpoints answers = ResolveUDPAddrs(q.names);
    if (answers != AnswersFor(q.endpoints, q.names)) {
      answers_moved = true;
      for (const auto& n : q.names) q.endpoints.erase(n);
      q.endpoints.merge(answers);
    }
  }

  PeerMethods fresh_methods;
  std::string fresh_relay;
  ResolvedEndpoints fresh_endpoints;
  std::vector<std::string> fresh_names;
  if (!same) {
    q.valid = false;
    fresh_methods = CurrentPeerMethods(states, fresh_relay);
    std::vector<std::string> texts = EndpointTexts(cfg, fresh_methods, proxy);
    fresh_names = HostNameTexts(texts);
    fresh_endpoints = ResolveUDPAddrs(texts);
  }
  const std::string& active_relay = same ? q.active_relay : fresh_relay;
  const ResolvedEndpoints& endpoints = same ? q.endpoints : fresh_endpoints;

  std::unique_lock device_lock(DeviceLock());
  std::string name = paths::WgInterface();
  // Every write of ours to the peers moves the count, and none can land
  // while the lock is held.
  const uint64_t invalidations = WgPeerCacheInvalidations();
  auto dev = GetControl().GetDevice(name);
  if (!dev) {
    q.valid = false;
    return Fail(dev.error());
  }
  // The device is read on every pass: a change another program made to it
  // is seen (and put right) by the pass that follows it.
  q.device_now.Read(*dev, now);
  if (same && !answers_moved && q.device_now.Same(q.device)) {
    ++q.skipped;
    logging::Tracef(kArea, "WGConfigUpdate: device already matches config");
    HandOver(std::move(*dev), name, invalidations);
    return {};
  }

  // A plan after all: with the inputs the same, only the device (or a
  // host name's answer) moved, and the facts' map is built from the facts
  // found the same.
  if (same) fresh_methods = MethodsOf(q.facts);
  bool empty = false;
  auto st = PlanAndWrite(cfg, fresh_methods, endpoints, active_relay, proxy, now, *dev, name, empty);
  if (!st || !empty) {
    q.valid = false;
    return st;
  }
  HandOver(std::move(*dev), name, invalidations);
  // Nothing to write: what this plan was made from is the quiet plan now.
  if (!same) {
    q.cfg = snapshot;
    q.facts = FactsInOrder(fresh_methods);
    q.active_relay = std::move(fresh_relay);
    q.proxy = proxy;
    q.endpoints = std::move(fresh_endpoints);
    q.names = std::move(fresh_names);
    ContactAges(cfg, now, q.contacts);
  }
  std::swap(q.device, q.device_now);
  q.valid = true;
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
