// The allowed-IP lists that the connectivity tests write for a peer they
// move onto a direct path.
//
// The direct list is the peer's tunnel address /32 followed by the /32 of
// each of its virtual devices that has an address. Two extensions keep
// special peers working while they are tested: a relay host also keeps the
// mesh network (its relayed peers depend on it), and a network gateway that
// is connected directly keeps its route addresses.
#pragma once

#include <vector>

#include "intern/models/config.h"
#include "intern/connectivity/parts.h"
#include "intern/hostnet/addrlist.h"

namespace palvenor::connectivity {

// The peer's SecureIP /32, then each virtual device's SecureIP /32 in order
// (devices without an address skipped); the peer's own address first.
std::vector<hostnet::IPNet> DirectList(const models::Peer& peer);

// For a relay host: the list with the networks of the configured mesh
// network appended in order (bare addresses as /32, invalid items dropped,
// no duplicate test); unchanged for other peers, an empty network setting or
// no configuration in parts.
std::vector<hostnet::IPNet> ensureRelaySubnet(const models::Peer& peer, std::vector<hostnet::IPNet> list,
                                              const Parts& parts);

// For a network gateway whose stored state is Direct or Local: the list
// with the networks of its route addresses appended in order (no duplicate
// test); unchanged otherwise, and when parts has no peer-state store or no
// configuration, or the store holds no state for the peer.
std::vector<hostnet::IPNet> ensureGatewayRoutes(const models::Peer& peer, std::vector<hostnet::IPNet> list,
                                                const Parts& parts);

}  // namespace palvenor::connectivity
