// Testing one peer at once, outside the connection check: when signalling
// or an inbound probe says a peer may be reachable directly now.
#pragma once

#include <functional>

#include "intern/connectivity/connection_orchestrator.h"
#include "intern/models/config.h"

namespace palvenor::connectivity {

inline constexpr Duration kSinglePeerRetryWait = std::chrono::seconds(10);
inline constexpr int kSinglePeerRetries = 3;

// Tests the peer and saves the peer states; while it is not Direct, up to
// three more times 10 s apart with its current configured record. The
// first form tests with the real parts on ops.
void ProbeSinglePeerFromSignal(const models::Peer& peer, const ConnOps& ops);
void ProbeSinglePeerFromSignal(const models::Peer& peer, const OrchestratorDeps& deps,
                               const std::function<void(Duration)>& sleep);

// One test without asking the peer for a coordinated probe (the peer asked
// for this one), and a save; no retries.
void ProbeSinglePeerOnce(const models::Peer& peer, const ConnOps& ops);
void ProbeSinglePeerOnce(const models::Peer& peer, const OrchestratorDeps& deps);

}  // namespace palvenor::connectivity
