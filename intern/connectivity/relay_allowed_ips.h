// Which relay host carries the mesh network.
//
// Relayed and dead peers have no allowed IPs of their own, so their traffic
// follows whichever peer holds the whole network in its allowed IPs. At the
// end of every connection check exactly one relay host gets it: the first
// one of the check's relay-host list (peers before hub servers) that the
// check left in state RHost. Every other relay host in state RHost is
// narrowed to its own address plus its route addresses; a relay host in any
// other state keeps what the device holds for it.
//
// The step marks the chosen relay host in the peer-state store
// (IsActiveRelay), which other code reads to leave that peer's allowed IPs
// alone; the configuration is not written.
#pragma once

#include <vector>

#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/stores/peer_state.h"

namespace palvenor::connectivity {

// The process-wide relay-host list of the current connection check, in the
// order the check found them; empty before the first check. The check
// empties it at its start and appends each relay host it meets.
void ClearRelayHostList();
void AppendRelayHost(const models::Peer& peer);
std::vector<models::Peer> RelayHostList();

// The relay-host step: cfg is the connection check's configuration copy,
// store the peer-state store (nullptr: every relay host counts as not yet
// known). Does nothing on a node that is itself a relay host. Failures are
// logged and cost only the relay host concerned.
void updateRelayAllowedIPs(const models::Config& cfg, stores::PeerStateManager* store);

}  // namespace palvenor::connectivity
