// Writes and reads of single WireGuard peers between full updates.
//
// The connection code sets a peer's allowed IPs as it moves between direct,
// relayed and dead; the signalling handlers move a peer to a new endpoint;
// the RPC methods and the host API read single peers. Each write is one
// device transaction under the device lock, skipped when the device-peer
// cache shows it would change nothing, and invalidates the cache after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/peerplan/device_write.h"
#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

// Writes one peer's plan to the device named name: the one writer of single
// device peers (the full synchronisation writes through WGConfigUpdate).
// Each is one device transaction under the device lock, and invalidates the
// device-peer cache after.
//
// A networks write replaces the allowed IPs of an existing peer (never
// creates one); the keepalive becomes 25 s, or 0 when the write has none. It
// is skipped when the cached record already has the same prefixes (any
// order) and the same keepalive on/off state.
Status Apply(std::string_view name, const peerplan::NetworksWrite& plan);
// Clears the allowed IPs of many existing peers at once and silences their
// keepalive, as Apply(name, WriteNetworksSilent(key, {})) does for each of
// the keys: one read of the device-peer cache decides which need it (a peer
// already without allowed IPs and keepalive is skipped), and those are
// written in one device transaction. Emptying one peer's list changes no
// other peer's, so the one read decides as a read before each write would.
// A key that does not parse is logged and left out; the device's error is
// returned.
Status ClearNetworks(std::string_view name, const std::vector<std::string>& public_keys);
// An endpoint write creates or updates one peer's endpoint and keepalive,
// never its allowed IPs. The endpoint is resolved (3 s at most) before the
// device lock is taken. Keepalive: 0 while the cached record has no allowed
// IPs; else the write's text (whole seconds 0..65535, anything else an error
// with nothing written); else unchanged.
Status Apply(std::string_view name, const peerplan::EndpointWrite& plan);

// The device's record for a key text (device lock shared), or "peer not
// found".
Result<DevicePeer> GetPeer(std::string_view name, std::string_view key);
// The record through the given control interface, no lock. Errors: "failed
// to get device configuration: ..." and "peer not found".
Result<DevicePeer> GetWgPeer(Client& control, std::string_view name, const Key& key);

// The age of the last handshake cut to whole seconds ("1h2m5s", "42s"),
// "never", "not found", or "err" when the key does not parse or the device
// cannot be read.
std::string LastHandshakeAge(std::string_view name, std::string_view key);
// The text LastHandshakeAge gives for a handshake at last (zero: "never").
std::string HandshakeAgeText(Time last, Time now);

// Gives WireGuard traffic for a peer so that it starts a handshake: three
// one-byte datagrams to UDP port 1 of the peer's tunnel address (IPv4),
// 50 ms apart, from a thread of their own; returns at once.
void NudgeWireGuard(std::string_view ip);
// The same on the calling thread with count datagrams.
void nudgeWireGuardSync(std::string_view ip, int count);

}  // namespace palvenor::wireguard
