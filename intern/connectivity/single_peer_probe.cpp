/*
 * Tests one peer through a ConnectionOrchestrator built for the call and has that orchestrator's
 * store save the result. The signal path reads the stored ConnectMethod after each test and goes
 * on, waiting before each retry, until it is Direct or the retries run out; the once path does not
 * look at the outcome. The ConnOps overloads only build the dependencies and forward to the forms
 * that take them.
 */
#include "intern/connectivity/single_peer_probe.h"

#include <thread>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::connectivity {
namespace {

// Peers are searched before Servers, so a node in both lists yields its Peers record.
std::optional<models::Peer> Configured(const models::Config& cfg, const std::string& node_id) {
  for (const auto* list : {&cfg.Wireguard.Peers, &cfg.Wireguard.Servers}) {
    if (!*list) continue;
    for (const auto& p : **list) {
      if (p.NodeID == node_id) return p;
    }
  }
  return std::nullopt;
}

}  // namespace

void ProbeSinglePeerFromSignal(const models::Peer& peer, const OrchestratorDeps& deps,
                               const std::function<void(Duration)>& sleep) {
  ConnectionOrchestrator orchestrator(deps);
  auto& store = orchestrator.store();
  orchestrator.TestPeerConnection(peer);
  store.Save();
  auto direct = [&] { return store.GetPeerState(peer.NodeID).first.ConnectMethod == stores::ConnectionState::Direct; };
  if (!direct()) {
    for (int retry = 1; retry <= kSinglePeerRetries; ++retry) {
      sleep(kSinglePeerRetryWait);
      // Both breaks come after the wait, so a peer that has left the configuration still costs one
      // sleep before the probe ends.
      if (!deps.config) break;
      auto current = Configured(*deps.config(), peer.NodeID);
      if (!current) break;
      orchestrator.TestPeerConnection(*current);
      store.Save();
      if (direct()) {
        logging::Debugf("signal", "peer_update: {} direct on retry {}", peer.Name, retry);
        return;
      }
    }
  }
  logging::Debugf("signal", "peer_update: {} probe complete", peer.Name);
}

void ProbeSinglePeerFromSignal(const models::Peer& peer, const ConnOps& ops) {
  ProbeSinglePeerFromSignal(peer, DefaultOrchestratorDeps(ops), SleepFor);
}

void ProbeSinglePeerOnce(const models::Peer& peer, const OrchestratorDeps& deps) {
  ConnectionOrchestrator orchestrator(deps);
  orchestrator.TestPeerConnection(peer);
  orchestrator.store().Save();
}

void ProbeSinglePeerOnce(const models::Peer& peer, const ConnOps& ops) {
  ProbeSinglePeerOnce(peer, DefaultOrchestratorDeps(ops, /*suppress_coprobe=*/true));
}

}  // namespace palvenor::connectivity
