/*
 * Wraps the agent's stores in callbacks that the configuration download and the tunnel lifecycle
 * call later, and removes what the agent set up on the host around its tunnel. Each callback
 * captures a shared_ptr to the one store it needs, so that store stays alive after the caller's
 * AgentStores is gone. The stores used here must be set beforehand, as CompleteStores leaves them.
 */
#include "intern/agent/agent_parts.h"

#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/routes/relay_routes.h"
#include "intern/stores/app_state.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/sync.h"

namespace palvenor::agent {

std::shared_ptr<const central::Host> MakeCentralHost(const AgentStores& stores) {
  central::Host host;
  host.proxy_port = [proxy = stores.proxy_owner] { return proxy->ProxyPort(); };
  // Only a port that WireGuard holds itself: without a proxy of this
  // process in front, a device found running may be on an earlier run's
  // internal port, and peers told that port are dropped by the firewall.
  host.wg_local_endpoint = [proxy = stores.proxy_owner](const std::string& iface) {
    if (!proxy->WGOnOwnPort()) return std::string();
    auto ep = wireguard::GetLocalEndpoint(iface);
    // An unknown endpoint gives the same empty string as a port that is not WireGuard's own.
    return ep ? *ep : std::string();
  };
  return std::make_shared<const central::Host>(central::WithHostDefaults(std::move(host)));
}

std::shared_ptr<const wireguard::Lifecycle> MakeTunnelLifecycle(const AgentStores& stores) {
  wireguard::Deps deps;
  deps.config_copy = [cfg = stores.config] { return cfg->GetConfigCopy(); };
  deps.save_config = [cfg = stores.config] { return cfg->Save(); };
  deps.set_tunnel_state = [app = stores.app_state](std::string_view s) { app->SetTunnel(std::string(s)); };
  deps.mark_peer_wg_down = [states = stores.peer_states](const std::string& node_id) {
    stores::ConnectionStateMachine(*states).RecordTunnelDown(node_id);
  };
  return std::make_shared<const wireguard::Lifecycle>(std::move(deps));
}

// The result is dropped, so a failed removal does not keep the caller from its next teardown step.
void RemoveAgentFirewall(firewall::FirewallOps& fw) { (void)fw.SetupFirewallLinux(false); }

void RemoveAgentRoutes(const config::ConfigManager& config) {
  routes::CleanupRoutes(*config.Snapshot());
  routes::CleanupIPv6Blocks();
}

void RemoveTunnelSurroundings(firewall::FirewallOps& fw, const config::ConfigManager& config) {
  RemoveAgentFirewall(fw);
  RemoveAgentRoutes(config);
  // A failure here is only logged: the firewall and routes are already removed and the caller gets
  // no status.
  if (auto st = fw.RestoreRedirects(); !st) logging::Warnf("sync", "restoring ICMP redirects: {}", st.error());
}

routes::Sources AgentRouteSources(std::shared_ptr<const config::ConfigManager> config) {
  // The snapshot is taken at each call, not once here, so route steps see configuration changes
  // made after this returns.
  return routes::CompleteSources({.config_snapshot = [cfg = std::move(config)] { return cfg->Snapshot(); }});
}

}  // namespace palvenor::agent
