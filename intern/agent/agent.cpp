#include "intern/agent/agent.h"

#include "intern/agent/agent_parts.h"
#include "intern/agent/connectivity_service.h"
#include "intern/agent/events.h"
#include "intern/agent/sync_services.h"
#include "intern/alerts/webhooks.h"
#include "intern/config/manager.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/stores/alerts.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {

Agent::Agent(AgentParts parts) : parts_(std::move(parts)) {
  if (!parts_.tunnel) parts_.tunnel = std::make_shared<const wireguard::Lifecycle>(wireguard::Deps{});
  if (!parts_.host) parts_.host = MakeCentralHost();
  if (!parts_.flags) parts_.flags = std::make_shared<SyncFlags>();
  if (!parts_.tunnel_id) parts_.tunnel_id = std::make_shared<TunnelIDResponder>(parts_.tunnel_id_port);
  if (!parts_.conn_ops) parts_.conn_ops = AgentConnOps(parts_.tunnel_id);
  context_ = MakeSyncContext(std::move(parts_.deps), parts_.host, parts_.tunnel, parts_.flags, parts_.connectivity,
                             parts_.firewall);
  parts_.deps = {};
  if (parts_.notify_ui) context_.notify_ui = parts_.notify_ui;
}

// The process's stores, until the agent owns its own.
config::ConfigManager& Agent::config() const { return config::GetConfigManager(); }
stores::PeerStateManager& Agent::peer_states() const { return stores::GetPeerStateManager(); }
stores::DevicesManager& Agent::devices() const { return stores::GetDevicesManager(); }
stores::AlertStatus& Agent::alerts() const { return stores::GetAlerts(); }
stores::AppStateManager& Agent::app_state() const { return stores::GetAppStateManager(); }
proxyowner::ProxyOwner& Agent::proxy_owner() const { return proxyowner::GetProxyOwner(); }
alerts::AlertSender& Agent::alert_sender() const { return alerts::GetAlertSender(); }

AgentParts HostAgentParts(std::function<void()> notify_ui) {
  AgentParts parts;
  // One tunnel lifecycle for the whole run: the pass, the RPC methods and
  // the shutdown start and stop the tunnel through it.
  parts.tunnel = MakeTunnelLifecycle();
  // The connection check and the program's peer tests on the agent's
  // operations, whose tunnel pings go through the agent's responder.
  parts.tunnel_id = std::make_shared<TunnelIDResponder>(parts.tunnel_id_port);
  parts.conn_ops = AgentConnOps(parts.tunnel_id);
  // The agent's one firewall: the program, its RPC methods, every pass and
  // the shutdown share it, as they share the connectivity service.
  ConnectivityServices services =
      StartConnectivityServices(*parts.conn_ops, AbsentConnectivityOps(), NewDaemonFirewall());
  parts.connectivity = services.connectivity;
  parts.firewall = services.firewall;
  // Every pass works with the real operations, the services, and the flags
  // it shares with the program and its RPC methods.
  parts.flags = StartupSyncFlags();
  parts.host = MakeCentralHost();
  parts.signal_channel = &signal::Default();
  parts.notify_ui = std::move(notify_ui);
  return parts;
}

}  // namespace palvenor::agent
