// This node's record, the hub servers and the peers, built from the generic
// JSON values of a configuration download's answer.
//
// This node and the hub servers are built new on every download. Peers are
// merged onto the stored peer with the same public key, so a field the
// server leaves out keeps its stored value; each peer's endpoint is chosen by
// its stored connection state, its WireGuard allowed IPs are computed from
// that state, and its hub-handshake liveness goes into the peer-state store.
// Every problem with one record costs only that record or field and is
// logged (area "sync").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/netwk/addrlist.h"
#include "intern/stores/peer_state.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {

using jsonfields::Json;

// The host API port, the default of every HostIDPort.
inline constexpr int64_t kHostIDPort = 51820;
// A hub handshake at most this old keeps a peer's IsAliveWGHub set.
inline constexpr int64_t kHubAliveSeconds = 240;

// A JSON number truncated toward zero, or a text holding a whole decimal
// number (optional sign); def for anything else, including nullptr.
int64_t parseInt(const Json* value, int64_t def);
// JSON true or the text "true".
bool parseBool(const Json* value);
// The member key of obj, or nullptr when obj is no object or lacks it.
const Json* Member(const Json& obj, std::string_view key);

// A time as the server writes peers' handshake times:
// "2006-01-02 15:04:05[.fraction] -0700 MST" (the numeric offset fixes the
// instant).
Result<Time> ParseServerTime(std::string_view text);

// Virtual-device entries: objects with a non-empty SecureIP, in order.
std::vector<models::PeerVDev> ParseVDevList(const Json& list);

// Builds a new Self from the answer's "Wireguard.Self" value (nullptr or a
// non-object: an empty record with HostIDPort 51820) and installs it in cfg,
// with the fields of cfg that some keys also set. The caller holds the
// configuration lock for writing.
void ApplySelf(const Json* self, models::Config& cfg);

// The hub servers of "Wireguard.Servers" (no list: none). ConnectedHub of
// each is now.
std::vector<models::Peer> BuildServers(const Json* servers, Time now);

// What the peer merge reads besides the answer.
struct PeerContext {
  std::string network;    // Wireguard.Network
  models::Routes routes;  // for the gateway routes
  Time now;
};

// The peers of "Wireguard.Peers" (no list: none) merged onto stored by
// public key. Reads each peer's state from states and writes its
// IsAliveWGHub there (creating an empty state for a peer without one).
std::vector<models::Peer> MergePeers(const Json* peers, const std::vector<models::Peer>& stored,
                                     const PeerContext& ctx, stores::PeerStateManager& states);

// Whether a route's gateway text names the peer: its NodeID, Name or
// PrivateDNS ignoring letter case, or the first label of its PrivateDNS in
// lower case; never for an empty text.
bool isGatewayMatch(const models::Peer& peer, std::string_view gateway);

// The route addresses this peer carries as a network gateway, "/32" added
// to bare addresses; none when routes are disabled.
std::vector<std::string> getRouteIPsForGateway(const models::Peer& peer, const models::Routes& routes);
// The same on a copy of the process's configuration.
std::vector<std::string> getRouteIPsForGateway(const models::Peer& peer);

// The port of a local endpoint built from a bare LAN address (51820 unless
// set otherwise); process-wide.
int DefaultLANPort();
void SetDefaultLANPort(int port);

// What WireGuard gets for a peer in a connection state: the endpoint and the
// allowed networks. This is the one place that maps a state to them; the
// configuration download and the daemon's state application both use it.
struct ConnectionConfig {
  std::string endpoint;
  std::vector<netwk::IPNet> networks;
};
// Direct: the PublicEndpoint. Local: the LocalEndpoint, else LocalIP with
// the default LAN port when LocalIP is set, else none. Networks for both, in
// order: the peer's SecureIP /32, each virtual device's SecureIP /32 (those
// without an address skipped), then each route address; every text goes
// through netwk::ParseIPNet, so one that does not parse yields the empty
// network in its place. Every other state: no endpoint and no networks.
ConnectionConfig GetConnectionConfig(const models::Peer& peer, stores::ConnectionState state,
                                     const std::vector<std::string>& route_ips);
// A relay host carries its own address and the whole mesh network,
// whatever its state; no endpoint.
ConnectionConfig GetRelayHostConfig(const models::Peer& peer, std::string_view network);

// The peer's WireGuard allowed networks for a connection state, joined by
// commas ("" for none): a relay host gets its address /32 and the network
// whatever the state; other peers in Direct or Local get their address,
// their virtual devices' addresses (all /32) and, as a network gateway, the
// route addresses; all other states get none. Networks that do not parse
// are left out of the text.
std::string computeAllowedIPs(const models::Peer& peer, stores::ConnectionState state, std::string_view network,
                              const models::Routes& routes);

}  // namespace palvenor::central
