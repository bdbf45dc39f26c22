/*
 * Takes peers whose test mode ran out back to relay mode in two moves: an empty allowed-IP list
 * written to the WireGuard device, then ExpireTestMode on the stored state. Peers that relay for
 * others are passed over before either move, so their device entry and state stay as they were.
 */
#include "intern/agent/conn_test_mode_restore.h"

#include <mutex>

#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/peer_write.h"

namespace palvenor::agent {

void restoreExpiredTestModes(const stores::RoutingStates& expired, const SyncFlags& flags,
                             const config::ConfigManager& mgr, stores::PeerStateManager& states) {
  if (expired.empty()) return;
  if (!flags.api_available.load()) {
    logging::Warnf("daemon", "API unavailable - not reverting {} expired test modes", expired.size());
    return;
  }
  logging::Debugf("daemon", "Restoring {} expired test modes", expired.size());
  for (const auto& [node_id, routing] : expired) {
    (void)routing;
    auto peer = mgr.GetPeer(node_id);
    if (!peer) {
      logging::Warnf("daemon", "Cannot restore routing for {} - peer not found", node_id);
      continue;
    }
    if (peer->RelayHost) {
      logging::Warnf("daemon", "Not clearing relay host {} AllowedIPs on test expiration", peer->Name);
      continue;
    }
    // A peer without a stored state does not count as an active relay and goes on to the restore.
    if (auto [state, found] = states.GetPeerState(node_id); found && state.IsActiveRelay) {
      logging::Warnf("daemon", "Not clearing active relay {} AllowedIPs on test expiration", peer->Name);
      continue;
    }
    // WireGuard picks the peer for a packet by allowed IPs, so with an empty list it sends this
    // peer nothing directly.
    if (auto st = wireguard::Apply(paths::WgInterface(), peerplan::WriteNetworks(peer->PublicKey, {})); !st) {
      logging::Errorf("daemon", "Failed to restore peer {} to relay mode: {}", peer->Name, st.error());
    } else {
      logging::Debugf("daemon", "Restored peer {} to relay mode after test expiration", peer->Name);
    }
    // This runs after a failed device write too, so the back-off still grows: two earlier failures
    // become three.
    const stores::PeerState updated = stores::ConnectionStateMachine(states).ExpireTestMode(node_id);
    auto next = updated.DirectCheckNext.Fields();
    logging::Debugf("conn", "{} - test expired, backoff set (attempt {}, next check at {:02}:{:02})", peer->Name,
                    updated.DirectCheckFailed, next.hour, next.minute);
  }
}

}  // namespace palvenor::agent
