// The peer plan: what WireGuard is given for one peer, decided from the
// peer's record, its connection state, the configuration's network and
// routes, and the proxy's port for it. Everything here is a pure function of
// its arguments (the LAN port setting aside); the callers read the stores
// and write the device.
//
// Every rule that picks a peer's endpoint lives here, once:
//  - by connection state (Direct, Local) for the state's device write;
//  - from the central service's answer, at the configuration download;
//  - from an address a peer signalled, or its new listen port;
//  - for a local test run from the other side;
//  - behind the connection proxy (its loopback port, or none at all);
//  - for the full synchronisation's peer set (peer_set.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/hostnet/addrlist.h"
#include "intern/stores/peer_state.h"

namespace palvenor::peerplan {

using hostnet::IPNet;

// The name of the one hub peer that always keeps its own address.
inline constexpr std::string_view kServerName = "Server";
// Where WireGuard reaches the connection proxy's per-peer sockets.
inline constexpr std::string_view kProxyLoopbackHost = "127.0.0.128";

// ---- Endpoints ----

// The port of a local endpoint built from a bare LAN address (51820 unless
// set otherwise); process-wide.
int DefaultLANPort();
void SetDefaultLANPort(int port);

// What the connection state machine knows of a peer that decides its
// endpoint: its connection state and an endpoint another node signalled,
// with the answer's endpoint it replaced (stores::PeerState's
// LearnedEndpoint and LearnedOver).
struct PeerFacts {
  stores::ConnectionState state = stores::ConnectionState::Unknown;
  std::string learned_endpoint;
  std::string learned_over;

  PeerFacts() = default;
  // Only a state: nothing learned.
  PeerFacts(stores::ConnectionState s) : state(s) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const PeerFacts&) const = default;
};
PeerFacts FactsOf(const stores::PeerState& record);

// The endpoint another node signalled while the record's (the answer's)
// endpoint is still the one it replaced; "" otherwise.
const std::string& LearnedEndpoint(const models::Peer& peer, const PeerFacts& facts);

// The endpoint a peer is reached at, before the proxy: the one place that
// decides it for the full sync's device write and the names it resolves
// (the proxy's candidate list puts a learned endpoint by the same rule just
// before the record's). A regular peer (not the "Server" peer, no relay host) in Direct
// state: its PublicEndpoint; in Local state: its LocalEndpoint, else LocalIP
// with the LAN port. Otherwise, and when that is empty: the learned endpoint
// (LearnedEndpoint), else the record's endpoint. No facts: the record's
// endpoint.
std::string PeerEndpoint(const models::Peer& peer, const PeerFacts* facts);
// The endpoint a connection state gives a peer: Direct its PublicEndpoint,
// Local its LocalEndpoint, else LocalIP with the LAN port; "" otherwise.
std::string StateEndpoint(const models::Peer& peer, stores::ConnectionState state);

// "127.0.0.128:<port>", the endpoint WireGuard uses for a proxied peer.
std::string LoopbackEndpoint(int port);

// The endpoint a peer record keeps after a configuration download. answer
// is the answer's "Endpoint" text; an undialable one counts as empty, and an
// empty one keeps the record's current endpoint. Logs under "sync" as the
// download does.
std::string AnswerEndpoint(const models::Peer& peer, const std::string& answer);

// An endpoint another node signalled for a peer, in canonical form. Fails
// ("<parse error>" or "not dialable") for anything but an address and port
// another node could be told to dial: no loopback, link-local, multicast or
// unspecified address.
Result<std::string> SignalledEndpoint(std::string_view text);

// The peer's known host (PublicEndpoint's, else Endpoint's) with a new
// port; "" when the peer has no known address.
std::string ListenPortEndpoint(const models::Peer& peer, int64_t port);

// The LAN endpoint a local test run from the other side uses: the
// LocalEndpoint, else LocalIP with the port of an IPv4 Endpoint; "" when
// there is none (or no LocalIP at all).
std::string LocalTestEndpoint(const models::Peer& peer);

// What WireGuard's endpoint becomes for a peer record behind the proxy.
struct ProxyView {
  bool running = false;  // the proxy runs; WireGuard keeps its loopback endpoints
  int port = 0;          // the peer's loopback port; 0: not registered
  bool operator==(const ProxyView&) const = default;
};
// The record's endpoint without the proxy; with it, the loopback endpoint
// of the peer's port, or nothing (the device keeps what it has) when the
// peer is not registered.
std::string DeviceEndpoint(const std::string& record_endpoint, const ProxyView& proxy);

// ---- Networks ----

// ---- Gateway routes ----
//
// One rule decides which peer a route goes through, for every writer of a
// gateway's allowed IPs: the plan below (sync pass, state changes, probes),
// the route methods' immediate write (connectivity::ApplyRouteChange) and
// their recomputation after the whole route list changed. A gateway text
// names a peer by NodeID, Name or PrivateDNS in any letter case, or by the
// first label of its PrivateDNS; a route without a gateway of its own goes
// through the routes' default gateway; a peer carries routes only while it
// is a NetworkGateway, and only enabled routes while routes are enabled.

// The gateway a route goes through: its own Gateway, else the routes'
// default Gateway ("" when neither is set).
const std::string& EffectiveGateway(const models::Routes& routes, const models::Route& route);

// Whether a gateway text names the peer: its NodeID, Name or PrivateDNS
// ignoring letter case, or the first label of its PrivateDNS in lower case;
// never for an empty text.
bool isGatewayMatch(const models::Peer& peer, std::string_view gateway);

// The first peer of the configuration's Wireguard.Peers (hub servers are
// not searched) that the gateway text names; null when none does. Whether
// it is a NetworkGateway is the caller's to check.
const models::Peer* FindGatewayPeer(const models::Config& cfg, std::string_view gateway);

// The routes the peer carries: none unless it is a NetworkGateway and
// routes are enabled; else every enabled route whose effective gateway
// names it, in list order.
std::vector<const models::Route*> GatewayRoutes(const models::Peer& peer, const models::Routes& routes);

// The route addresses of GatewayRoutes as written, duplicates and empty
// texts kept.
std::vector<std::string> RouteIPsAsWritten(const models::Peer& peer, const models::Routes& routes);
// The same with empty texts left out and "/32" added to bare addresses.
std::vector<std::string> getRouteIPsForGateway(const models::Peer& peer, const models::Routes& routes);

// What WireGuard gets for a peer in a connection state: the endpoint and the
// allowed networks.
struct ConnectionConfig {
  std::string endpoint;
  std::vector<IPNet> networks;
};
// Direct: the PublicEndpoint. Local: the LocalEndpoint, else LocalIP with
// the default LAN port when LocalIP is set, else none. Networks for both, in
// order: the peer's SecureIP /32, each virtual device's SecureIP /32 (those
// without an address skipped), then each route address; every text goes
// through hostnet::ParseIPNet, so one that does not parse yields the empty
// network in its place. Every other state: no endpoint and no networks.
ConnectionConfig GetConnectionConfig(const models::Peer& peer, stores::ConnectionState state,
                                     const std::vector<std::string>& route_ips);
// A relay host carries its own address and the whole mesh network,
// whatever its state; no endpoint.
ConnectionConfig GetRelayHostConfig(const models::Peer& peer, std::string_view network);

// One peer's plan: the first matching rule of
//  1. a peer whose Name is exactly "Server": its SecureIP /32 only, no
//     endpoint, whatever the state;
//  2. a relay host: GetRelayHostConfig with network, whatever the state;
//  3. otherwise GetConnectionConfig(peer, state, route_ips).
// keepalive is off exactly when no usable network is planned.
struct PeerPlan {
  // The state's endpoint, shown in the log only: a single-peer write sets
  // the networks and keepalive, and the full synchronisation gives the device
  // its endpoint (PeerEndpoint).
  std::string endpoint;
  std::vector<IPNet> networks;
  bool keepalive = false;
};
PeerPlan PlanPeer(const models::Peer& peer, stores::ConnectionState state, const std::vector<std::string>& route_ips,
                  std::string_view network);
// A plan of a given endpoint and networks, keepalive by the same rule.
PeerPlan PlanOf(std::string_view endpoint, std::vector<IPNet> networks);


}  // namespace palvenor::peerplan
