// The per-pass connection check: sorts the configured nodes, runs the
// first-sync reset right after a tunnel start, tests the list with a fresh
// ConnectionOrchestrator, gives the mesh network to one relay host and saves
// the peer states. Plus the retest and the two resets that start peers
// afresh outside the check's rhythm.
//
// The three lists and the first-sync flag (tunnelJustStarted)
// are process-wide; only the check writes the lists, and sync passes never
// overlap, so they take no lock.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/connectivity/connection_orchestrator.h"
#include "intern/models/config.h"
#include "intern/stores/peer_state.h"

namespace palvenor::connectivity {

// Set by the pass that started the tunnel; the next connection check clears
// it and tests as on a first sync.
inline std::atomic<bool> tunnelJustStarted{false};

// What the check needs beyond the orchestrator's parts.
struct ConnectionCheckDeps {
  OrchestratorDeps orchestrator;
  // Replaces the allowed IPs of these nodes on the tunnel interface with
  // none (one device write for all of them).
  std::function<Status(const std::vector<const models::Peer*>&)> clear_allowed_ips;
  // Empties the re-port back-off table.
  std::function<void()> clear_port_roll_state;
  // The relay-host step at the end of the check.
  std::function<void(const models::Config&, stores::PeerStateManager*)> relay_step;
};

// The real parts, the orchestrator's on ops.
ConnectionCheckDeps DefaultConnectionCheckDeps(const ConnOps& ops);

// Rebuilds the priority, relay-host and regular lists from cfg.
void categorizePeers(const models::Config& cfg);
// Permutes the regular list (seeded from the clock).
void randomizeRegularPeers();
std::vector<models::Peer> PriorityPeers();
std::vector<models::Peer> RegularPeers();

// Puts every non-relay node (hub servers and peers, online or not) on the
// relay: no allowed IPs, state not yet known, no direct back-off; then
// empties the re-port table. Returns the number of nodes reset.
int clearAllDirectState(const models::Config& cfg, stores::PeerStateManager& store,
                        const ConnectionCheckDeps& deps);

void ConnectionCheck(const models::Config& cfg, const ConnectionCheckDeps& deps);

// ---- retest and resets ----

// The filter's terms: lower-cased, trimmed, empty ones dropped.
std::vector<std::string> RetestTerms(std::string_view filter);
// The nodes a retest chooses: with terms, the peers (never hub servers)
// whose Name or NodeID contains a term, in order; without, every hub server
// and then every peer, online or not.
std::vector<models::Peer> RetestChoice(const models::Config& cfg, std::string_view filter);

// Clears the back-off of the chosen peers and the re-port table, then tests
// the chosen nodes at once. Runs on the caller's task.
void RunRetestTask(const std::string& filter, const ConnectionCheckDeps& deps);

// Clears DirectCheckFailed/DirectCheckNext of every stored record that
// matches the filter (by NodeID, or by the name of the configured peer);
// every record without terms. cfg is taken before the store's lock.
void ResetPeersBackoff(std::string_view filter, const models::Config& cfg, stores::PeerStateManager& store);

// After a tunnel start: every stored record counts as freshly synced with
// DirectCheckFailed 1 and no next check time (store saved). The
// configuration holds nothing of a peer's connection, so it is not touched.
void ResetPeersState(stores::PeerStateManager& store);

}  // namespace palvenor::connectivity
