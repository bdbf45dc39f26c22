// The proxy's peer endpoints: which addresses each peer is tried at, the
// registrations of the hub and the online peers, the loopback ports
// WireGuard is given instead (as the peer plan's ProxyPorts), and the two
// signalling hooks.
#include "intern/proxyowner/proxy_endpoints.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/proxyowner/proxy_owner.h"
#include "intern/common/clock.h"
#include "intern/common/log_text.h"
#include "intern/common/netaddr.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/resolve.h"
#include "intern/wireguard/sync.h"

namespace palvenor::proxyowner {

void AddCandidate(std::vector<std::string>& list, std::string_view text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  if (auto hp = SplitHostPort(text)) {
    if (auto ip = IPAddr::TryParse(hp->first); ip && ip->IsLoopback()) return;
  }
  list.emplace_back(text);
}

bool PeerCloaked(bool self_cloak, const models::Peer& peer) {
  if (self_cloak && peer.HasCloak()) return true;
  return peer.Cloak;
}

std::string ResolveEndpointText(std::string_view endpoint) {
  auto addr = wireguard::ResolveUDPAddr(endpoint);
  if (!addr) return std::string(endpoint);
  return addr->String();
}

// The peer plan writes the proxy's loopback endpoints; they must name the
// address the proxy listens on.
static_assert(peerplan::kProxyLoopbackHost == connproxy::kLoopbackHost);

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

namespace {

connproxy::Cloaking CloakingOf(bool cloaked) {
  return cloaked ? connproxy::Cloaking::kCloaked : connproxy::Cloaking::kPlain;
}

// A peer with a configured public endpoint is static: the proxy only records
// where else it is seen.
connproxy::EndpointKind KindOf(const models::Peer& peer) {
  return peer.PublicEndpoint.empty() ? connproxy::EndpointKind::kRoaming : connproxy::EndpointKind::kStatic;
}

}  // namespace

peerplan::ProxyPorts ProxyOwner::SyncProxyState(const models::Config& config, bool register_endpoints) {
  if (config.Wireguard.Self) {
    bool running = false;
    {
      // The device is asked once whether it answers, for the start and the
      // port check both.
      std::lock_guard lock(mu_);
      if (wireguard::GetTunnelState()) {
        ensureProxyLocked(config);
        if (running_) verifyProxyWGPortLocked();
      }
      refreshProxyPortInConfig();
      running = runningLocked();
    }
    if (running) {
      if (!register_endpoints) return {};
      peerplan::ProxyPorts ports = ApplyProxyEndpoints(config);
      SaveProxyState();
      return ports;
    }
    if (auto st = wireguard::WGCheckPort(config); !st) {
      logging::Debugf(kProxyArea, "cannot set WG listen port from config: {}", st.error());
    }
    return {};
  }
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = runningLocked();
  }
  if (running) {
    stopProxy();
  } else if (auto st = wireguard::WGCheckPort(config); !st) {
    logging::Debugf(kProxyArea, "cannot set WG listen port from config: {}", st.error());
  }
  return {};
}

std::vector<std::string> ProxyOwner::buildPeerCandidates(const models::Peer& peer) {
  std::vector<std::string> list;
  // Of the peer's record: whether it is Local, and an endpoint another node
  // signalled that still applies (peerplan::LearnedEndpoint, the rule the
  // full synchronisation's endpoint follows too).
  bool local = false;
  std::string learned;
  peerStates().Read([&](const stores::PeerStateMap& m) {
    auto it = m.find(peer.NodeID);
    if (it == m.end()) return;
    local = it->second.ConnectMethod == stores::ConnectionState::Local;
    learned = peerplan::LearnedEndpoint(peer, peerplan::FactsOf(it->second));
  });
  if (!peer.LocalEndpoint.empty() && local) AddCandidate(list, peer.LocalEndpoint);
  AddCandidate(list, peer.PublicEndpoint);
  std::string observed;
  if (running_ && !peer.GUID.empty()) observed = running_->proxy->GetObservedEndpoint(peer.GUID);
  AddCandidate(list, observed);
  AddCandidate(list, peer.DiscoveredEndpoint);
  AddCandidate(list, learned);
  AddCandidate(list, peer.Endpoint);
  logging::Debugf(kProxyArea, "buildCandidates {}: pub={} obs={} disc={} ep={} localEP={} -> {}", EscapeLogText(peer.Name, 256),
                  QuoteText(peer.PublicEndpoint), QuoteText(observed), QuoteText(peer.DiscoveredEndpoint),
                  QuoteText(peer.Endpoint), QuoteText(peer.LocalEndpoint), ListText(list));
  return list;
}

peerplan::ProxyPorts ProxyOwner::ApplyProxyEndpoints(const models::Config& config) {
  // Names are resolved without mu_ held, so a slow name server holds up
  // nobody else who asks the proxy owner; the proxy seen before is checked
  // again afterwards.
  std::shared_ptr<Running> run;
  bool self_cloak = false;
  std::string hub_endpoint;
  // Per peer of the configuration: its candidates (empty: none or skipped)
  // and the first one resolved.
  std::vector<std::vector<std::string>> candidates;
  std::vector<std::string> resolved;
  const size_t peer_count = config.Wireguard.Peers ? config.Wireguard.Peers->size() : 0;
  // Per peer: the hub has not seen it for 300 s (WireGuard keeps the
  // configured endpoint and the proxy makes no entry), it cannot cloak for
  // this cloaking node (no way to talk at all), or it gets an entry.
  enum class Verdict { kOffline, kCannotCloak, kEntry };
  std::vector<Verdict> verdicts(peer_count, Verdict::kOffline);
  // One clock reading for every peer's online test.
  const Time now = Now();
  {
    std::lock_guard lock(mu_);
    if (!running_ || public_port_ == 0 || !config.Wireguard.Self) return {};
    run = running_;
    self_cloak = config.Wireguard.Self->Cloak;
    candidates.resize(peer_count);
    for (size_t i = 0; i < peer_count; ++i) {
      const models::Peer& peer = (*config.Wireguard.Peers)[i];
      if (!peer.IsOnline(now)) continue;
      if (self_cloak && !peer.HasCloak()) {
        verdicts[i] = Verdict::kCannotCloak;
        continue;
      }
      verdicts[i] = Verdict::kEntry;
      candidates[i] = buildPeerCandidates(peer);
    }
  }
  if (config.Wireguard.Servers && !config.Wireguard.Servers->empty()) {
    const models::Peer& hub = config.Wireguard.Servers->front();
    if (!hub.Endpoint.empty() && SplitHostPort(hub.Endpoint)) hub_endpoint = ResolveEndpointText(hub.Endpoint);
  }
  resolved.resize(peer_count);
  for (size_t i = 0; i < peer_count; ++i) {
    if (!candidates[i].empty()) resolved[i] = ResolveEndpointText(candidates[i].front());
  }

  std::lock_guard lock(mu_);
  // Stopped or replaced meanwhile: the next pass registers with the new one.
  if (running_ != run || public_port_ == 0) return {};
  connproxy::Proxy& proxy = *running_->proxy;
  std::map<std::string, int, std::less<>> seen;
  peerplan::ProxyPorts ports;

  if (!hub_endpoint.empty()) {
    const models::Peer& hub = config.Wireguard.Servers->front();
    int port = proxy.RegisterPeer(hub_endpoint, CloakingOf(self_cloak), connproxy::PeerGUID{hub.GUID},
                                  connproxy::PeerName{hub.Name}, connproxy::EndpointKind::kStatic);
    if (port > 0) {
      logging::Tracef(kProxyArea, "hub: {} -> {} (cloaked={})", EscapeLogText(hub.Endpoint, 256), LoopbackEndpoint(port), self_cloak);
      ports.by_key[hub.PublicKey] = {.running = true, .port = port};
      seen[hub_endpoint] = 0;
    }
  }

  correlateAutoCreatedPeers(config);

  for (size_t i = 0; i < peer_count; ++i) {
    const models::Peer& peer = (*config.Wireguard.Peers)[i];
    // Offline: WireGuard keeps the record's endpoint. No way through the
    // proxy (cannot cloak, no candidate): the proxy runs, no port.
    if (verdicts[i] == Verdict::kOffline) continue;
    if (verdicts[i] == Verdict::kCannotCloak) {
      ports.by_key[peer.PublicKey] = {.running = true};
      continue;
    }
    if (candidates[i].empty()) {
      logging::Tracef(kProxyArea, "peer {}: SKIP (ep={} localEP={})", EscapeLogText(peer.Name, 256), QuoteText(peer.Endpoint),
                      QuoteText(peer.LocalEndpoint));
      ports.by_key[peer.PublicKey] = {.running = true};
      continue;
    }
    const std::string& endpoint = resolved[i];
    const bool cloaked = PeerCloaked(self_cloak, peer);
    int port = proxy.RegisterPeer(endpoint, CloakingOf(cloaked), connproxy::PeerGUID{peer.GUID},
                                  connproxy::PeerName{peer.Name}, KindOf(peer));
    if (port <= 0) {
      logging::Warnf(kProxyArea, "peer {}: RegisterPeer({}) failed", EscapeLogText(peer.Name, 256), EscapeLogText(endpoint, 256));
      continue;
    }
    size_t count = candidates[i].size();
    proxy.UpdatePeerCandidates(connproxy::PeerGUID{peer.GUID}, std::move(candidates[i]));
    ports.by_key[peer.PublicKey] = {.running = true, .port = port};
    logging::Tracef(kProxyArea, "peer {}: {} -> lo:{} (cloaked={} candidates={})", EscapeLogText(peer.Name, 256), EscapeLogText(endpoint, 256), port,
                    cloaked, count);
    seen[endpoint] = 0;
  }

  proxy.Reconcile(std::move(seen));
  return ports;
}

void ProxyOwner::correlateAutoCreatedPeers(const models::Config& config) {
  if (!running_) return;
  // The device peers WireGuard reaches on a loopback port, by key.
  std::unordered_map<std::string_view, int> loop_ports;
  const wireguard::DevicePeerMap live_peers = wireguard::GetWgPeersCache();
  for (const auto& [key, live] : live_peers) {
    if (!live.endpoint.valid()) continue;
    const IPAddr ip = live.endpoint.addr();
    if (ip.Is4() && (ip.V4Uint() >> 24) == 127) loop_ports.emplace(key, live.endpoint.port());
  }
  // Only a peer WireGuard reaches on a loopback port can be an automatic
  // entry's owner, so only those are handed over: a pass over a thousand
  // peers the device reaches directly (or not at all) builds no list.
  const bool self_cloak = config.Wireguard.Self && config.Wireguard.Self->Cloak;
  std::vector<connproxy::PeerIdentity> identities;
  if (config.Wireguard.Peers && !loop_ports.empty()) {
    for (const models::Peer& peer : *config.Wireguard.Peers) {
      auto it = loop_ports.find(peer.PublicKey);
      if (it == loop_ports.end()) continue;
      identities.push_back(connproxy::PeerIdentity{.pub_key = peer.PublicKey,
                                                   .guid = peer.GUID,
                                                   .name = peer.Name,
                                                   .cloaked = PeerCloaked(self_cloak, peer),
                                                   .wg_loop_port = it->second});
    }
  }
  if (identities.empty()) return;
  running_->proxy->CorrelateAuto(identities);
}

void ProxyOwner::UpdateProxyPeerEndpoint(const models::Peer& peer) {
  std::shared_ptr<Running> run;
  std::vector<std::string> candidates;
  bool self_cloak = false;
  {
    std::lock_guard lock(mu_);
    if (!running_ || public_port_ == 0) return;
    const std::shared_ptr<const models::Config> snap = configSnapshot();
    const models::Config& config = *snap;
    if (!config.Wireguard.Self) return;
    self_cloak = config.Wireguard.Self->Cloak;
    candidates = buildPeerCandidates(peer);
    if (candidates.empty()) return;
    run = running_;
  }
  // Resolved without mu_ held (see ApplyProxyEndpoints).
  std::string endpoint = ResolveEndpointText(candidates.front());
  std::lock_guard lock(mu_);
  if (running_ != run || public_port_ == 0) return;
  // Registered whatever IsOnline says and whether or not it can cloak; the
  // next ApplyProxyEndpoints and its Reconcile decide whether it stays.
  const bool cloaked = PeerCloaked(self_cloak, peer);
  int port = running_->proxy->RegisterPeer(endpoint, CloakingOf(cloaked), connproxy::PeerGUID{peer.GUID},
                                           connproxy::PeerName{peer.Name}, KindOf(peer));
  if (port <= 0) return;
  running_->proxy->UpdatePeerCandidates(connproxy::PeerGUID{peer.GUID}, std::move(candidates));
  logging::Debugf(kProxyArea, "signal peer_update: {} -> {} (cloaked={})", EscapeLogText(peer.Name, 256), EscapeLogText(endpoint, 256), cloaked);
}

void ProxyOwner::ClearProxyPeerObservation(const std::string& guid) {
  std::lock_guard lock(mu_);
  if (running_) running_->proxy->ClearObservedEndpoint(guid);
}

}  // namespace palvenor::proxyowner
