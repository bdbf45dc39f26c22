// The device write of a full synchronisation.
//
// The wanted peer set comes from the peer plan (peerplan::Plan:
// endpoints, allowed IPs, keepalive); PlanDeviceWrite gives it the device's
// view of each key and turns it into the smallest write: the private key
// when it changes, the wanted entries that would change something, and the
// removal of every device peer the set does not name. WGConfigUpdate
// (sync.h) reads the inputs, calls it and writes the result in one device
// transaction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

using peerplan::kDefaultKeepalive;
using peerplan::ParseKeepaliveSeconds;
using peerplan::ResolvedEndpoints;
// What the peer-state store knows of each peer, by node id.
using PeerMethods = peerplan::PeerStates;

struct SyncPlan {
  // The device write: the private key when it changes, then the entries in
  // the order hubs, peers, removals. Never replaces all peers.
  DeviceConfig write;
  size_t removals = 0;   // entries with the remove flag
  size_t unchanged = 0;  // device peers whose entries were dropped

  // Nothing to write: the device already matches.
  bool empty() const { return !write.private_key && write.peers.empty(); }
};

// The write that brings dev in line with cfg. Fails, before anything is
// planned, on an unparsable private key ("error parsing private key: ...")
// or hub key ("error parsing public key: ..."); an unparsable peer key skips
// that peer only. active_relay and proxy: see peerplan::PeerSetInput.
Result<SyncPlan> PlanDeviceWrite(const models::Config& cfg, const Device& dev, const PeerMethods& methods,
                                 const ResolvedEndpoints& endpoints, Time now, std::string_view active_relay = {},
                                 const peerplan::ProxyPorts* proxy = nullptr);

// The same prefixes in any order (lists of equal length whose texts match).
bool ipNetsEqual(const std::vector<IPPrefix>& a, const std::vector<IPPrefix>& b);
// Writing entry to the device would change nothing that entry sets: its
// endpoint (an IPv4 address equals its IPv4-mapped form), its allowed IPs
// when it replaces them, its keepalive. The remove and update-only flags
// are not compared.
bool peerUnchanged(const DevicePeer& device_peer, const PeerConfig& entry);

// The first 8 characters of a key text (all of it when shorter), for logs.
std::string KeyShort(std::string_view key_text);

}  // namespace palvenor::wireguard
