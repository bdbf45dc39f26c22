// Peer online state: at the end of every sync pass each configured peer is
// checked for having come online or gone offline; a transition is recorded
// in its peer state, stored as an alert and handed to the webhooks.
#pragma once

#include <functional>
#include <string>

#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/alerts.h"
#include "intern/stores/peer_state.h"

namespace palvenor::alerts {

// A peer not online counts as gone only after this long without contact...
inline constexpr auto kOfflineGrace = std::chrono::seconds(300);
// ...and when it was first seen in this run longer ago than this.
inline constexpr auto kFirstSyncGrace = std::chrono::seconds(120);

// What the decision works on, owned by the caller. Without both stores
// nothing is decided; without send no alert leaves the node.
struct OnlineDeps {
  stores::PeerStateManager* states = nullptr;
  stores::AlertStatus* alerts = nullptr;
  // Hands an alert to the webhooks without waiting (the daemon's: its
  // sender's queue).
  std::function<void(const std::string& node_type, const stores::Alert& alert)> send;
};

// The alert of a transition of peer (event 1 connected, 2 disconnected)
// seen by this node at time at.
stores::Alert BuildAlert(int event, const models::Config& cfg, const models::Peer& peer, Time at);

// One peer's decision.
void CalcPeerOnlineState(const std::string& node_id, const models::Config& cfg, const OnlineDeps& deps);
// Every configured peer in order (hub servers are not peers here).
void CalcPeersOnlineState(const models::Config& cfg, const OnlineDeps& deps);

}  // namespace palvenor::alerts
