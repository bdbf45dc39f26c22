// One running agent: the parts its sync passes, hub connect, virtual-device
// reconcile, host preferences, events and firewall health work with, built
// once by the daemon's start-up (or by a test) and handed down to the
// program and its RPC methods. The pass is Agent::RunPass, on the step
// functions of sync_task.h and its step files.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "intern/agent/agent_stores.h"
#include "intern/agent/sync_flags.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/sync_task.h"
#include "intern/agent/tunnel_id.h"
#include "intern/central/host.h"
#include "intern/common/error.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agent {

// What an agent is built from; each member left unset gets the default in
// its comment.
struct AgentParts {
  // The tunnel's start and stop (one that works on a default configuration
  // and tells nobody).
  std::shared_ptr<const wireguard::Lifecycle> tunnel;
  // What the configuration download reports of this host (MakeCentralHost).
  std::shared_ptr<const central::Host> host;
  // The flags the passes, the program and the RPC methods share (a set of
  // its own).
  std::shared_ptr<SyncFlags> flags;
  // The tunnel identity responder (one on tunnel_id_port).
  std::shared_ptr<TunnelIDResponder> tunnel_id;
  // The responder's UDP port when the agent makes its own (0: any, for
  // tests).
  int tunnel_id_port = 51810;
  // What the peer tests use (the real parts, with tunnel pings through the
  // responder).
  std::optional<connectivity::ConnOps> conn_ops;
  // The pass's two services (the do-nothing stand-ins).
  std::shared_ptr<ConnectivityOps> connectivity;
  std::shared_ptr<FirewallOps> firewall;
  // The agent's stores and long-lived services; each unset one is made on
  // the files of paths::GetPaths() (CompleteStores).
  AgentStores stores;
  // Tells the desktop program that the agent changed, at the end of a pass
  // (NotifyUIofChange with the call installed by SetUINotifier).
  std::function<void()> notify_ui;
  // The pass's host operations; unset members are the real ones.
  SyncDeps deps;
};

class Agent {
 public:
  explicit Agent(AgentParts parts);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One sync pass on the agent's parts: no error when it ran to its end,
  // else one of the "sync - " texts of sync_task.h.
  Status RunPass() const { return SyncTask(context_); }

  const std::shared_ptr<const wireguard::Lifecycle>& tunnel() const { return parts_.tunnel; }
  const std::shared_ptr<SyncFlags>& flags() const { return parts_.flags; }
  const std::shared_ptr<TunnelIDResponder>& tunnel_id() const { return parts_.tunnel_id; }
  const connectivity::ConnOps& conn_ops() const { return *parts_.conn_ops; }
  const std::shared_ptr<ConnectivityOps>& connectivity() const { return context_.connectivity; }
  const std::shared_ptr<FirewallOps>& firewall() const { return context_.firewall; }
  // What every pass works with.
  const SyncContext& context() const { return context_; }

  // The agent's stores and long-lived services.
  const AgentStores& stores() const { return parts_.stores; }
  config::ConfigManager& config() const { return *parts_.stores.config; }
  stores::PeerStateManager& peer_states() const { return *parts_.stores.peer_states; }
  stores::TestModeManager& test_modes() const { return *parts_.stores.test_modes; }
  stores::DevicesManager& devices() const { return *parts_.stores.devices; }
  stores::AlertStatus& alerts() const { return *parts_.stores.alerts; }
  stores::AppStateManager& app_state() const { return *parts_.stores.app_state; }
  proxyowner::ProxyOwner& proxy_owner() const { return *parts_.stores.proxy_owner; }
  alerts::AlertSender& alert_sender() const { return *parts_.stores.alert_sender; }
  signal::Channel& signal_channel() const { return *parts_.stores.signal_channel; }

  // Puts the last change of the stores that save in the background on disk
  // (the end of a stop).
  void FlushStores() const { agent::FlushStores(parts_.stores); }

 private:
  AgentParts parts_;
  SyncContext context_;
};

// The parts of this host's agent as the daemon runs it: its stores on the
// files of paths::GetPaths() (CompleteStores), the signalling channel's
// WireGuard writes, the tunnel lifecycle on those stores, the host hooks of
// the download, the start-up flags, a tunnel identity responder, the
// connectivity service and the agent's one firewall (started here);
// notify_ui is the pass's call to the desktop program.
AgentParts HostAgentParts(std::function<void()> notify_ui);

// The parts of an agent that runs one pass in a process without a daemon:
// the stores on the files of paths::GetPaths(), the signalling channel's
// WireGuard writes, the tunnel lifecycle and host hooks on those stores and
// the start-up flags; the do-nothing services.
AgentParts PassAgentParts();

// The signalling handlers' single-peer writes to WireGuard on this host.
// While the agent's proxy runs, WireGuard keeps the proxy's loopback
// endpoints and real endpoints go to the proxy.
void InstallHostWireGuardOps(signal::Channel& channel, proxyowner::ProxyOwner& proxy_owner);

}  // namespace palvenor::agent
