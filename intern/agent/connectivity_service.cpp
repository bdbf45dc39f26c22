/*
 * Puts one agent's stores behind the calls the sync pass makes: proxy state and ports go to the
 * proxy owner, peer work to the peer and alert stores, and the connection check to conn_ops.
 * Start-up runs in two steps, since the firewall from NewDaemonFirewall is an argument of
 * StartConnectivityServices. From then on the proxy owner and the firewall are linked both ways:
 * the firewall asks for ports through a callback, and the owner pushes changes of the internal
 * port through an observer until StopConnectivityServices.
 */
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
  return stores_.proxy_owner->SyncProxyState(cfg, apply_endpoints);
}
peerplan::ProxyPorts DaemonConnectivity::ApplyProxyEndpoints(const models::Config& cfg) {
  return stores_.proxy_owner->ApplyProxyEndpoints(cfg);
}
void DaemonConnectivity::SaveProxyState() { stores_.proxy_owner->SaveProxyState(); }
int DaemonConnectivity::ProxyPort() { return stores_.proxy_owner->ProxyPort(); }
void DaemonConnectivity::ClearPortRollState() { stores_.proxy_owner->ClearPortRollState(); }
void DaemonConnectivity::ConnectionCheck(const models::Config& cfg) {
  connectivity::ConnectionCheck(cfg, connectivity::DefaultConnectionCheckDeps(conn_ops_));
}
void DaemonConnectivity::ResetPeersState() {
  connectivity::ResetPeersState(*stores_.peer_states);
}
// The configuration snapshot is a temporary that lives until this statement ends, and the two raw
// pointers stay owned by stores_. The send callback holds its own copy of the sender's handle
// instead of this, and Enqueue's result is dropped, so the calculation does not learn whether an
// alert was taken.
void DaemonConnectivity::CalcPeersOnlineState() {
  alerts::CalcPeersOnlineState(*stores_.config->Snapshot(),
                               {.states = stores_.peer_states.get(),
                                .alerts = stores_.alerts.get(),
                                .send = [sender = stores_.alert_sender](const std::string& node_type,
                                                                        const stores::Alert& alert) {
                                  (void)sender->Enqueue(node_type, alert);
                                }});
}

// The lambdas copy the store handles, so the firewall does not depend on the stores argument after
// the return. Configuration and ports are looked up each time the firewall asks; the tunnel name
// and the drop-in path are read once, here.
std::shared_ptr<firewall::Firewall> NewDaemonFirewall(const AgentStores& stores) {
  return std::make_shared<firewall::Firewall>(firewall::FirewallOptions{
      .config = [cfg = stores.config] { return cfg->Snapshot(); },
      .legacy_firewall = [cfg = stores.config] { return cfg->IsLegacyFirewall(); },
      .proxy_ports =
          [proxy = stores.proxy_owner] {
            const proxyowner::ProxyOwner& owner = *proxy;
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
                                               std::shared_ptr<firewall::Firewall> fw,
                                               const AgentStores& stores) {
  ConnectivityServices services{
      .connectivity =
          std::make_shared<DaemonConnectivity>(std::move(fallback_connectivity), std::move(conn_ops), stores),
      .firewall = fw,
  };
  // Called with the proxy owner's mutex held; the firewall never calls back.
  std::weak_ptr<firewall::Firewall> weak = fw;
  // The observer holds the firewall weakly, so being registered with the proxy owner does not keep
  // it alive. Once the last owner has let go, lock() gives null and a port change is ignored;
  // otherwise the locked pointer keeps the firewall alive for the length of the call.
  stores.proxy_owner->SetInternalPortObserver([weak](int port) {
    auto fw = weak.lock();
    if (!fw) return;
    if (auto st = fw->SetWireGuardInternalPort(port); !st) {
      logging::Warnf(firewall::kArea, "cannot close WireGuard's internal port: {}", st.error());
    }
  });
  return services;
}

void StopConnectivityServices(proxyowner::ProxyOwner& proxy_owner) { proxy_owner.SetInternalPortObserver(nullptr); }

}  // namespace palvenor::agent
