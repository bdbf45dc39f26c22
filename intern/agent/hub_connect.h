// Two steps of the sync pass that talk to the mesh rather than the host's
// configuration: the hub connection through the signalling channel, which
// gives a node that the hub cannot yet see its identity and the hub's
// WireGuard details, and the handshake nudge sent to every peer right after
// the tunnel starts.
#pragma once

#include <chrono>
#include <string>

#include "intern/common/time.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/signal/signal.h"

namespace palvenor::agent {

struct SyncDeps;

// How long the hub connection waits for the hub's answer.
inline constexpr Duration kHubReadyWait = std::chrono::seconds(10);

// Connects once, sends hub_connect and waits for hub_ready; stores the
// answer in the live configuration and saves it. True when the hub answered
// with success and the answer was stored. Log area "hubconnect".
bool signalHubConnect(const SyncDeps& deps, config::ConfigManager& config);

// Stores a successful hub_ready answer in cfg (the caller holds the
// configuration lock for writing around it).
void ApplyHubReady(const signal::HubReadyResponse& r, models::Config& cfg);

// Sends 4 bytes to UDP port 1 of every peer's tunnel address, so that
// WireGuard starts a handshake with each; logs how many were sent.
void triggerAllHandshakes(const models::Config& cfg);
// The address a handshake nudge goes to: "a.b.c.d:1", or "[v6]:1".
std::string HandshakeTarget(const std::string& secure_ip);

}  // namespace palvenor::agent
