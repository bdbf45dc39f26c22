// Planning a full synchronisation of the WireGuard device with the node's
// configuration.
//
// PlanWGConfig is a pure function of its inputs: the configuration
// snapshot, what the device holds now, the peers' connection methods, the
// already-resolved endpoints and the current time. It decides the private
// key, one entry per hub server and per active peer (endpoint, allowed IPs,
// keepalive), drops entries that would change nothing and removes device
// peers the configuration no longer wants. WGConfigUpdate (sync.h) reads the
// inputs, calls it and writes the plan in one device transaction.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

// A peer whose hub contact is older than this is left off the device.
inline constexpr Duration kInactivePeerAge = std::chrono::seconds(900);
// A non-proxy endpoint is only rewritten when the last handshake is older.
inline constexpr Duration kEndpointRefreshAge = std::chrono::seconds(90);
// A handshake at most this old marks a peer as directly connected.
inline constexpr Duration kDirectHandshakeAge = std::chrono::seconds(180);
// The keepalive of hubs and the fallback of unparsable peer values.
inline constexpr std::chrono::seconds kDefaultKeepalive{25};

// Connection methods by node id, as the peer-state store holds them.
using PeerMethods = std::unordered_map<std::string, stores::ConnectionState>;
// Endpoint texts of the configuration that resolved, with their addresses;
// a text missing here did not resolve.
using ResolvedEndpoints = std::unordered_map<std::string, AddrPort>;

struct SyncPlan {
  // The device write: the private key when it changes, then the entries in
  // the order hubs, peers, removals. Never replaces all peers.
  DeviceConfig write;
  size_t removals = 0;   // entries with the remove flag
  size_t unchanged = 0;  // device peers whose entries were dropped

  // Nothing to write: the device already matches.
  bool empty() const { return !write.private_key && write.peers.empty(); }
};

// The plan that brings dev in line with cfg. Fails, before anything is
// planned, on an unparsable private key ("error parsing private key: ...")
// or hub key ("error parsing public key: ..."); an unparsable peer key skips
// that peer only. active_relay is the node id of the relay host the
// connection check chose to carry the mesh network; when set, no other
// relay host is given the network, so the two never take it from each
// other on every pass.
Result<SyncPlan> PlanWGConfig(const models::Config& cfg, const Device& dev, const PeerMethods& methods,
                              const ResolvedEndpoints& endpoints, Time now, std::string_view active_relay = {});

// The same prefixes in any order (lists of equal length whose texts match).
bool ipNetsEqual(const std::vector<IPPrefix>& a, const std::vector<IPPrefix>& b);
// Writing entry to the device would change nothing that entry sets: its
// endpoint (an IPv4 address equals its IPv4-mapped form), its allowed IPs
// when it replaces them, its keepalive. The remove and update-only flags
// are not compared.
bool peerUnchanged(const DevicePeer& device_peer, const PeerConfig& entry);

// A keepalive text of the configuration as whole seconds: a decimal number
// 0..65535, else nothing.
std::optional<int> ParseKeepaliveSeconds(std::string_view text);

// The first 8 characters of a key text (all of it when shorter), for logs.
std::string KeyShort(std::string_view key_text);

}  // namespace palvenor::wireguard
