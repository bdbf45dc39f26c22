// The parts the daemon builds once at start on the agent's stores and hands
// to those that use them: the host hooks of the configuration download and
// the WireGuard tunnel's start and stop.
#pragma once

#include <memory>

#include "intern/agent/agent_stores.h"
#include "intern/firewall/firewall_ops.h"
#include "intern/central/host.h"
#include "intern/routes/sources.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agent {

// What the configuration download reports of this host: the connection
// proxy's public port (of the stores' proxy owner), or else the tunnel's
// local endpoint; the host's own answers for the rest.
std::shared_ptr<const central::Host> MakeCentralHost(const AgentStores& stores);

// The tunnel's start and stop on the stores' configuration, application
// state and peer-state store.
std::shared_ptr<const wireguard::Lifecycle> MakeTunnelLifecycle(const AgentStores& stores);

// What the agent sets up on the host around its tunnel, removed. The
// graceful shutdown runs the first two before the tunnel stops; a pass that
// stops the tunnel of a node that logged out runs all three.
// The agent's firewall tables.
void RemoveAgentFirewall(firewall::FirewallOps& fw);
// The gateway kernel routes (of a copy of config) and every IPv6 block.
void RemoveAgentRoutes(const config::ConfigManager& config);
// Both, then ICMP redirects put back as the shutdown does.
void RemoveTunnelSurroundings(firewall::FirewallOps& fw, const config::ConfigManager& config);

// What the route steps read: fresh snapshots of config, the real host reads
// for the rest.
routes::Sources AgentRouteSources(std::shared_ptr<const config::ConfigManager> config);

}  // namespace palvenor::agent
