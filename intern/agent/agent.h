// One running agent: the parts its sync passes, hub connect, virtual-device
// reconcile, host preferences, events and firewall health work with, built
// once by the daemon's start-up (or by a test) and handed down to the
// program and its RPC methods. The pass is Agent::RunPass, on the step
// functions of sync_task.h and its step files.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "intern/agent/sync_flags.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/sync_task.h"
#include "intern/agent/tunnel_id.h"
#include "intern/central/host.h"
#include "intern/common/error.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::config {
class ConfigManager;
}
namespace palvenor::stores {
class PeerStateManager;
class DevicesManager;
class AlertStatus;
class AppStateManager;
}  // namespace palvenor::stores
namespace palvenor::proxyowner {
class ProxyOwner;
}
namespace palvenor::alerts {
class AlertSender;
}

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
  // The signalling channel (the process's, signal::Default()).
  signal::Channel* signal_channel = nullptr;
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
  // The signalling channel; the process's is made on first use.
  signal::Channel& signal_channel() const {
    return parts_.signal_channel != nullptr ? *parts_.signal_channel : signal::Default();
  }
  // What every pass works with.
  const SyncContext& context() const { return context_; }

  // The agent's stores and long-lived services.
  config::ConfigManager& config() const;
  stores::PeerStateManager& peer_states() const;
  stores::DevicesManager& devices() const;
  stores::AlertStatus& alerts() const;
  stores::AppStateManager& app_state() const;
  proxyowner::ProxyOwner& proxy_owner() const;
  alerts::AlertSender& alert_sender() const;

 private:
  AgentParts parts_;
  SyncContext context_;
};

// The parts of this host's agent as the daemon runs it: the tunnel
// lifecycle on the process's stores, the host hooks of the download, the
// start-up flags, a tunnel identity responder, the connectivity service and
// the agent's one firewall (started here) and the process's signalling
// channel; notify_ui is the pass's call to the desktop program.
AgentParts HostAgentParts(std::function<void()> notify_ui);

}  // namespace palvenor::agent
