// What happens when a peer's connection test mode expires: the peer goes
// back to relay mode on the WireGuard device and its direct-check back-off
// counts one more failure, so the normal schedule decides when it is tested
// again. The sync pass registers this, with the daemon's flags, as the
// test-mode manager's restoration function.
#pragma once

#include "intern/agent/sync_flags.h"
#include "intern/config/manager.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"

namespace palvenor::agent {

// expired maps node ids to their stored routing states (not used). Runs on
// the test-mode manager's expiry task after that manager released its lock;
// reverts nothing while flags say the last configuration download failed.
// The peers are looked up in config, their relay state in states.
void restoreExpiredTestModes(const stores::RoutingStates& expired, const SyncFlags& flags,
                             const config::ConfigManager& config, stores::PeerStateManager& states);

}  // namespace palvenor::agent
