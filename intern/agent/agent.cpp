#include "intern/agent/agent.h"

#include "intern/agent/agent_parts.h"
#include "intern/agent/connectivity_service.h"
#include "intern/agent/events.h"
#include "intern/agent/sync_services.h"
#include "intern/alerts/webhooks.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/stores/alerts.h"
#include "intern/stores/app_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/wireguard/peer_write.h"
#include "intern/wireguard/sync.h"

namespace palvenor::agent {

AgentStores CompleteStores(AgentStores s) {
  const paths::Paths& locations = paths::GetPaths();
  if (!s.config) s.config = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon});
  if (!s.peer_states) {
    s.peer_states = std::make_shared<stores::PeerStateManager>(locations.PeerStateFile);
    s.peer_states->Load();
  }
  if (!s.test_modes) s.test_modes = std::make_shared<stores::TestModeManager>();
  if (!s.devices) s.devices = stores::OpenDevicesManager(locations.DevicesFile, locations.VDevicesFile);
  if (!s.alerts) {
    s.alerts = std::make_shared<stores::AlertStatus>(locations.AlertsFile);
    s.alerts->Load();
  }
  if (!s.app_state) s.app_state = std::make_shared<stores::AppStateManager>();
  if (!s.proxy_owner) {
    s.proxy_owner = std::make_shared<proxyowner::ProxyOwner>(
        proxyowner::ProxyOwner::Deps{.config = *s.config, .peer_states = *s.peer_states});
  }
  if (!s.alert_sender) {
    s.alert_sender = std::make_shared<alerts::AlertSender>(
        alerts::AlertSender::Options{.config = [cfg = s.config] { return cfg->GetConfigCopy(); }});
  }
  if (!s.signal_channel) {
    s.signal_channel = std::make_shared<signal::Channel>(signal::ChannelDeps{
        .config = s.config.get(),
        .peer_states = s.peer_states.get(),
        .test_modes = s.test_modes.get(),
        .devices = s.devices.get(),
    });
  }
  return s;
}

void FlushStores(const AgentStores& s) {
  if (s.alerts) s.alerts->Flush();
  if (s.peer_states) s.peer_states->Flush();
}

Agent::Agent(AgentParts parts) : parts_(std::move(parts)) {
  parts_.stores = CompleteStores(std::move(parts_.stores));
  if (!parts_.tunnel) parts_.tunnel = std::make_shared<const wireguard::Lifecycle>(wireguard::Deps{});
  if (!parts_.host) parts_.host = MakeCentralHost(parts_.stores);
  if (!parts_.flags) parts_.flags = std::make_shared<SyncFlags>();
  if (!parts_.tunnel_id) parts_.tunnel_id = std::make_shared<TunnelIDResponder>(parts_.tunnel_id_port, parts_.stores);
  if (!parts_.conn_ops) parts_.conn_ops = AgentConnOps(parts_.tunnel_id, parts_.stores);
  context_ = MakeSyncContext(std::move(parts_.deps), parts_.host, parts_.tunnel, parts_.flags, parts_.connectivity,
                             parts_.firewall, parts_.stores);
  parts_.deps = {};
  if (parts_.notify_ui) context_.notify_ui = parts_.notify_ui;
}

void InstallHostWireGuardOps(signal::Channel& channel, proxyowner::ProxyOwner& proxy_owner) {
  channel.SetWireGuardOps({
      .SetAllowedIPs = [](std::string_view key, const std::vector<IPPrefix>& nets) {
        return wireguard::Apply(paths::WgInterface(), peerplan::WriteNetworks(key, nets));
      },
      .PeerUpdate =
          [](const models::Peer& p) { return wireguard::Apply(paths::WgInterface(), peerplan::WriteEndpoint(p, p.Endpoint)); },
      .NudgeWireGuard = [](std::string_view ip) { wireguard::NudgeWireGuard(ip); },
      .ProxyRunning = [&proxy_owner] { return proxy_owner.ProxyRunning(); },
  });
}

AgentParts PassAgentParts() {
  AgentParts parts;
  parts.stores = CompleteStores({});
  InstallHostWireGuardOps(*parts.stores.signal_channel, *parts.stores.proxy_owner);
  parts.tunnel = MakeTunnelLifecycle(parts.stores);
  parts.host = MakeCentralHost(parts.stores);
  parts.flags = StartupSyncFlags(*parts.stores.config);
  return parts;
}

AgentParts HostAgentParts(std::function<void()> notify_ui) {
  AgentParts parts;
  // The stores of this host, made once: the program, its RPC methods and
  // every pass share them.
  parts.stores = CompleteStores({});
  InstallHostWireGuardOps(*parts.stores.signal_channel, *parts.stores.proxy_owner);
  // One tunnel lifecycle for the whole run: the pass, the RPC methods and
  // the shutdown start and stop the tunnel through it.
  parts.tunnel = MakeTunnelLifecycle(parts.stores);
  // The connection check and the program's peer tests on the agent's
  // operations, whose tunnel pings go through the agent's responder.
  parts.tunnel_id = std::make_shared<TunnelIDResponder>(parts.tunnel_id_port, parts.stores);
  parts.conn_ops = AgentConnOps(parts.tunnel_id, parts.stores);
  // The agent's one firewall: the program, its RPC methods, every pass and
  // the shutdown share it, as they share the connectivity service.
  ConnectivityServices services =
      StartConnectivityServices(*parts.conn_ops, AbsentConnectivityOps(), NewDaemonFirewall(parts.stores), parts.stores);
  parts.connectivity = services.connectivity;
  parts.firewall = services.firewall;
  // Every pass works with the real operations, the services, and the flags
  // it shares with the program and its RPC methods.
  parts.flags = StartupSyncFlags(*parts.stores.config);
  parts.host = MakeCentralHost(parts.stores);
  parts.notify_ui = std::move(notify_ui);
  return parts;
}

}  // namespace palvenor::agent
