#include "intern/agent/connectivity_service.h"

#include "intern/connectivity/connection_check.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/accessctl/accessctl.h"
#include "intern/agent/foreign_firewalls.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/alerts/online.h"
#include "intern/alerts/webhooks.h"
#include "intern/config/manager.h"
#include "intern/stores/alerts.h"
#include "intern/stores/peer_state.h"

namespace palvenor::agent {

peerplan::ProxyPorts DaemonConnectivity::SyncProxyState(const models::Config& cfg, bool apply_endpoints) {
  return proxyowner::GetProxyOwner().SyncProxyState(cfg, apply_endpoints);
}
peerplan::ProxyPorts DaemonConnectivity::ApplyProxyEndpoints(const models::Config& cfg) {
  return proxyowner::GetProxyOwner().ApplyProxyEndpoints(cfg);
}
void DaemonConnectivity::SaveProxyState() { proxyowner::GetProxyOwner().SaveProxyState(); }
int DaemonConnectivity::ProxyPort() { return proxyowner::GetProxyOwner().ProxyPort(); }
void DaemonConnectivity::ClearPortRollState() { proxyowner::GetProxyOwner().ClearPortRollState(); }
void DaemonConnectivity::ConnectionCheck(const models::Config& cfg) {
  connectivity::ConnectionCheck(cfg, connectivity::DefaultConnectionCheckDeps(conn_ops_));
}
void DaemonConnectivity::ResetPeersState() {
  connectivity::ResetPeersState(config::GetConfigManager(), stores::GetPeerStateManager());
}
void DaemonConnectivity::CalcPeersOnlineState() {
  alerts::CalcPeersOnlineState(*config::GetConfigSnapshot(),
                               {.states = &stores::GetPeerStateManager(),
                                .alerts = &stores::GetAlerts(),
                                .send = [](const std::string& node_type, const stores::Alert& alert) {
                                  (void)alerts::GetAlertSender().Enqueue(node_type, alert);
                                }});
}

std::shared_ptr<firewall::Firewall> NewDaemonFirewall() {
  return std::make_shared<firewall::Firewall>(firewall::FirewallOptions{
      .config = [] { return config::GetConfigCopy(); },
      .legacy_firewall = [] { return config::IsLegacyFirewall(); },
      .proxy_ports =
          [] {
            const proxyowner::ProxyOwner& owner = proxyowner::GetProxyOwner();
            return firewall::ProxyPorts{.public_port = owner.FirewallPort(), .wg_internal_port = owner.WGInternalPort()};
          },
      .tunnel = paths::WgInterface(),
      .sysctl_drop_in = paths::GetPaths().SysctlDropIn,
      .acl_members = accessctl::ACLSetMembers,
      .foreign = DoctorForeignFirewalls(),
  });
}

ConnectivityServices StartConnectivityServices(connectivity::ConnOps conn_ops,
                                               std::shared_ptr<ConnectivityOps> fallback_connectivity,
                                               std::shared_ptr<firewall::Firewall> fw) {
  ConnectivityServices services{
      .connectivity = std::make_shared<DaemonConnectivity>(std::move(fallback_connectivity), std::move(conn_ops)),
      .firewall = fw,
  };
  // Called with the proxy owner's mutex held; the firewall never calls back.
  std::weak_ptr<firewall::Firewall> weak = fw;
  proxyowner::GetProxyOwner().SetInternalPortObserver([weak](int port) {
    auto fw = weak.lock();
    if (!fw) return;
    if (auto st = fw->SetWireGuardInternalPort(port); !st) {
      logging::Warnf(firewall::kArea, "cannot close WireGuard's internal port: {}", st.error());
    }
  });
  return services;
}

void StopConnectivityServices() { proxyowner::GetProxyOwner().SetInternalPortObserver(nullptr); }

}  // namespace palvenor::agent
