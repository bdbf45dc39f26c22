/*
 * Decides what WireGuard gets for one peer: an endpoint, the allowed networks and a keepalive
 * flag. PlanPeer picks the rule by peer kind and state, and PlanOf derives keepalive from the
 * resulting networks. Route addresses are gathered beforehand, from GatewayRoutes through
 * RouteIPsAsWritten to getRouteIPsForGateway, and passed in by the caller. PeerEndpoint settles an
 * endpoint separately, trying StateEndpoint, then LearnedEndpoint, then the record. Returned
 * references and pointers may point into the arguments, so those must outlive them. The LAN port
 * is the only mutable state shared between calls.
 */
#include "intern/peerplan/peer_plan.h"

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "intern/common/netaddr.h"
#include "intern/logging/logging.h"
#include "pkg/endpoint/endpoint.h"

namespace palvenor::peerplan {
namespace {

// The configuration download's log area.
constexpr std::string_view kSyncArea = "sync";

// Read afresh for each endpoint built from a bare LocalIP, so a new value reaches the next call
// while strings already returned keep the old port.
std::atomic<int> default_lan_port{51820};

std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a byte above 127 can be where char is signed.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The peer's tunnel address /32 and each virtual device's.
std::vector<IPNet> OwnNetworks(const models::Peer& peer) {
  std::vector<IPNet> out;
  // An empty SecureIP is not skipped here, unlike a device's: "/32" does not parse, so an empty
  // network holds the first place.
  out.push_back(hostnet::ParseIPNet(peer.SecureIP + "/32"));
  if (peer.VirtualDevices) {
    for (const auto& v : *peer.VirtualDevices)
      if (!v.SecureIP.empty()) out.push_back(hostnet::ParseIPNet(v.SecureIP + "/32"));
  }
  return out;
}

}  // namespace

std::string StateEndpoint(const models::Peer& peer, stores::ConnectionState state) {
  // An empty PublicEndpoint comes back as is; PeerEndpoint takes that as no answer and falls
  // through to the learned or recorded one.
  if (state == stores::ConnectionState::Direct) return peer.PublicEndpoint;
  if (state != stores::ConnectionState::Local) return {};
  if (!peer.LocalEndpoint.empty()) return peer.LocalEndpoint;
  if (!peer.LocalIP.empty()) return fmt::format("{}:{}", peer.LocalIP, DefaultLANPort());
  return {};
}

// Relaxed order is enough because no other data is published through the port; a reader sees the
// old or the new number, not a mix.
int DefaultLANPort() { return default_lan_port.load(std::memory_order_relaxed); }
void SetDefaultLANPort(int port) { default_lan_port.store(port, std::memory_order_relaxed); }

PeerFacts FactsOf(const stores::PeerState& record) {
  PeerFacts f(record.ConnectMethod);
  f.learned_endpoint = record.LearnedEndpoint;
  f.learned_over = record.LearnedOver;
  return f;
}

const std::string& LearnedEndpoint(const models::Peer& peer, const PeerFacts& facts) {
  // The static empty string gives the no-match case something to refer to after the call returns.
  static const std::string kNone;
  // Comparing with the current Endpoint makes a learned address lapse by itself once the record's
  // endpoint changes, with nothing to clear.
  if (facts.learned_endpoint.empty() || facts.learned_over != peer.Endpoint) return kNone;
  return facts.learned_endpoint;
}

std::string PeerEndpoint(const models::Peer& peer, const PeerFacts* facts) {
  if (facts == nullptr) return peer.Endpoint;
  // The Server peer and relay hosts skip only the state's endpoint; a learned one still applies to
  // them below.
  if (peer.Name != kServerName && !peer.RelayHost) {
    std::string by_state = StateEndpoint(peer, facts->state);
    if (!by_state.empty()) return by_state;
  }
  const std::string& learned = LearnedEndpoint(peer, *facts);
  return learned.empty() ? peer.Endpoint : learned;
}

std::string LoopbackEndpoint(int port) { return fmt::format("{}:{}", kProxyLoopbackHost, port); }

std::string AnswerEndpoint(const models::Peer& peer, const std::string& answer) {
  if (answer.empty()) return peer.Endpoint;
  if (endpoint::IsUndialable(answer)) {
    logging::Debugf(kSyncArea, "{} - ignoring undialable endpoint {}", peer.Name, answer);
    return peer.Endpoint;
  }
  return answer;
}

Result<std::string> SignalledEndpoint(std::string_view text) {
  auto parsed = AddrPort::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const IPAddr ip = parsed->addr();
  if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip.IsUnspecified()) {
    return Fail("not dialable");
  }
  return parsed->String();
}

std::string ListenPortEndpoint(const models::Peer& peer, int64_t port) {
  const std::string& base = !peer.PublicEndpoint.empty() ? peer.PublicEndpoint : peer.Endpoint;
  if (base.empty()) return {};
  // The last colon is the one before the port, so "[2001:db8::1]:4000" with port 7000 keeps its
  // brackets and becomes "[2001:db8::1]:7000".
  auto colon = base.rfind(':');
  std::string host = colon != std::string::npos && colon != 0 ? base.substr(0, colon) : base;
  return fmt::format("{}:{}", host, port);
}

std::string LocalTestEndpoint(const models::Peer& peer) {
  if (peer.LocalIP.empty()) return {};
  if (!peer.LocalEndpoint.empty()) return peer.LocalEndpoint;
  auto colon = peer.Endpoint.find(':');
  if (colon != std::string::npos && peer.Endpoint.find(':', colon + 1) == std::string::npos) {
    return peer.LocalIP + ":" + peer.Endpoint.substr(colon + 1);
  }
  return {};
}

std::string DeviceEndpoint(const std::string& record_endpoint, const ProxyView& proxy) {
  if (!proxy.running) return record_endpoint;
  return proxy.port > 0 ? LoopbackEndpoint(proxy.port) : std::string();
}

const std::string& EffectiveGateway(const models::Routes& routes, const models::Route& route) {
  return route.Gateway.empty() ? routes.Gateway : route.Gateway;
}

bool isGatewayMatch(const models::Peer& peer, std::string_view gateway) {
  // Without this guard an empty gateway would match a peer whose NodeID, Name or PrivateDNS is
  // empty.
  if (gateway.empty()) return false;
  const std::string gw = Lower(gateway);
  if (gw == Lower(peer.NodeID) || gw == Lower(peer.Name) || gw == Lower(peer.PrivateDNS)) return true;
  if (peer.PrivateDNS.empty()) return false;
  std::string_view dns = peer.PrivateDNS;
  return Lower(dns.substr(0, dns.find('.'))) == gw;
}

const models::Peer* FindGatewayPeer(const models::Config& cfg, std::string_view gateway) {
  if (gateway.empty() || !cfg.Wireguard.Peers) return nullptr;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (isGatewayMatch(p, gateway)) return &p;
  }
  return nullptr;
}

std::vector<const models::Route*> GatewayRoutes(const models::Peer& peer, const models::Routes& routes) {
  std::vector<const models::Route*> out;
  if (!peer.NetworkGateway || !routes.Enabled || !routes.Routes) return out;
  for (const auto& r : *routes.Routes) {
    if (r.Enabled && isGatewayMatch(peer, EffectiveGateway(routes, r))) out.push_back(&r);
  }
  return out;
}

std::vector<std::string> RouteIPsAsWritten(const models::Peer& peer, const models::Routes& routes) {
  std::vector<std::string> out;
  for (const models::Route* r : GatewayRoutes(peer, routes)) {
    if (r->ResolvedIPs) out.insert(out.end(), r->ResolvedIPs->begin(), r->ResolvedIPs->end());
  }
  return out;
}

std::vector<std::string> getRouteIPsForGateway(const models::Peer& peer, const models::Routes& routes) {
  std::vector<std::string> out;
  for (const auto& ip : RouteIPsAsWritten(peer, routes)) {
    if (ip.empty()) continue;
    out.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
  }
  return out;
}

ConnectionConfig GetConnectionConfig(const models::Peer& peer, stores::ConnectionState state,
                                     const std::vector<std::string>& route_ips) {
  ConnectionConfig out;
  if (state != stores::ConnectionState::Direct && state != stores::ConnectionState::Local) return out;
  out.endpoint = StateEndpoint(peer, state);
  out.networks = OwnNetworks(peer);
  for (const auto& ip : route_ips) out.networks.push_back(hostnet::ParseIPNet(ip));
  return out;
}

ConnectionConfig GetRelayHostConfig(const models::Peer& peer, std::string_view network) {
  return {"", {hostnet::ParseIPNet(peer.SecureIP + "/32"), hostnet::ParseIPNet(network)}};
}

PeerPlan PlanPeer(const models::Peer& peer, stores::ConnectionState state, const std::vector<std::string>& route_ips,
                  std::string_view network) {
  ConnectionConfig cc;
  if (peer.Name == kServerName) {
    cc.networks = {hostnet::ParseIPNet(peer.SecureIP + "/32")};
  } else if (peer.RelayHost) {
    cc = GetRelayHostConfig(peer, network);
  } else {
    cc = GetConnectionConfig(peer, state, route_ips);
  }
  // Moving the networks leaves cc.endpoint intact, and PlanOf copies the view's text before cc
  // goes away.
  return PlanOf(cc.endpoint, std::move(cc.networks));
}

PeerPlan PlanOf(std::string_view endpoint, std::vector<IPNet> networks) {
  PeerPlan plan{.endpoint = std::string(endpoint), .networks = std::move(networks)};
  // One valid network turns keepalive on even beside empty ones; an empty list leaves it off.
  for (const auto& n : plan.networks) plan.keepalive = plan.keepalive || n.valid();
  return plan;
}

}  // namespace palvenor::peerplan
