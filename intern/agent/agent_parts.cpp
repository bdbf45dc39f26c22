#include "intern/agent/agent_parts.h"

#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/routes/relay_routes.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/sync.h"

namespace palvenor::agent {

std::shared_ptr<const central::Host> MakeCentralHost() {
  central::Host host;
  host.proxy_port = [] { return proxyowner::GetProxyOwner().ProxyPort(); };
  // Only a port that WireGuard holds itself: without a proxy of this
  // process in front, a device found running may be on an earlier run's
  // internal port, and peers told that port are dropped by the firewall.
  host.wg_local_endpoint = [](const std::string& iface) {
    if (!proxyowner::GetProxyOwner().WGOnOwnPort()) return std::string();
    auto ep = wireguard::GetLocalEndpoint(iface);
    return ep ? *ep : std::string();
  };
  return std::make_shared<const central::Host>(central::WithHostDefaults(std::move(host)));
}

std::shared_ptr<const wireguard::Lifecycle> MakeTunnelLifecycle() {
  wireguard::Deps deps;
  deps.config_copy = [] { return config::GetConfigCopy(); };
  deps.save_config = [] { return config::GetConfigManager().Save(); };
  deps.set_tunnel_state = [](std::string_view s) { stores::GetAppStateManager().SetTunnel(std::string(s)); };
  deps.mark_peer_wg_down = [](const std::string& node_id) {
    // One read-modify-write of the one field, so a connection state written
    // meanwhile is not replaced by an older copy.
    stores::GetPeerStateManager().Update([&](stores::PeerStateMap& peers) {
      stores::PeerState& rec = peers[node_id];
      rec.NodeID = node_id;
      rec.IsAliveWG = false;
    });
  };
  return std::make_shared<const wireguard::Lifecycle>(std::move(deps));
}

void RemoveAgentFirewall(firewall::FirewallOps& fw) { (void)fw.SetupFirewallLinux(false); }

void RemoveAgentRoutes() {
  routes::CleanupRoutes(config::GetConfigCopy());
  routes::CleanupIPv6Blocks();
}

void RemoveTunnelSurroundings(firewall::FirewallOps& fw) {
  RemoveAgentFirewall(fw);
  RemoveAgentRoutes();
  if (auto st = fw.RestoreRedirects(); !st) logging::Warnf("sync", "restoring ICMP redirects: {}", st.error());
}

routes::Sources AgentRouteSources() {
  return routes::CompleteSources({.config_copy = [] { return config::GetConfigCopy(); }});
}

}  // namespace palvenor::agent
