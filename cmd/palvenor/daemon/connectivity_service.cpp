/*
 * Carries the sync pass's calls to the process-wide proxy owner, stores and firewall package,
 * converting argument and result types where the two sides differ. StartConnectivityServices
 * builds both services and then links the proxy owner and the firewall in two directions: the
 * firewall asks for the ports through a source function, and the owner reports a changed internal
 * port through an observer. StopConnectivityServices removes both links but leaves the service
 * objects to whoever holds them.
 */
#include "cmd/palvenor/daemon/connectivity_service.h"

#include "intern/connectivity/connection_check.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/accessctl/accessctl.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/vdev_nat.h"
#include "intern/firewall/verify.h"
#include "intern/logging/logging.h"
#include "intern/alerts/online.h"
#include "intern/alerts/webhooks.h"
#include "intern/config/manager.h"
#include "intern/stores/alerts.h"
#include "intern/stores/peer_state.h"

namespace palvenor::daemon {

peerplan::ProxyPorts DaemonConnectivity::SyncProxyState(const models::Config& cfg, bool apply_endpoints) {
  return proxyowner::GetProxyOwner().SyncProxyState(cfg, apply_endpoints);
}
peerplan::ProxyPorts DaemonConnectivity::ApplyProxyEndpoints(const models::Config& cfg) {
  return proxyowner::GetProxyOwner().ApplyProxyEndpoints(cfg);
}
void DaemonConnectivity::SaveProxyState() { proxyowner::GetProxyOwner().SaveProxyState(); }
int DaemonConnectivity::ProxyPort() { return proxyowner::GetProxyOwner().ProxyPort(); }
void DaemonConnectivity::ClearPortRollState() { proxyowner::GetProxyOwner().ClearPortRollState(); }
// Builds the check's dependencies anew on each call from the stored conn_ops_, which stays usable
// for the next pass.
void DaemonConnectivity::ConnectionCheck(const models::Config& cfg) {
  connectivity::ConnectionCheck(cfg, connectivity::DefaultConnectionCheckDeps(conn_ops_));
}
void DaemonConnectivity::ResetPeersState() {
  connectivity::ResetPeersState(config::GetConfigManager(), stores::GetPeerStateManager());
}
// Works on one configuration snapshot with the process-wide peer states and alerts. A new alert is
// handed to the sender's queue and the result of queueing is dropped, so a refused alert does not
// stop the calculation.
void DaemonConnectivity::CalcPeersOnlineState() {
  alerts::CalcPeersOnlineState(*config::GetConfigSnapshot(),
                               {.states = &stores::GetPeerStateManager(),
                                .alerts = &stores::GetAlerts(),
                                .send = [](const std::string& node_type, const stores::Alert& alert) {
                                  (void)alerts::GetAlertSender().Enqueue(node_type, alert);
                                }});
}

// The firewall call answers a value and a status; this interface passes on only the status.
Status DaemonFirewall::IPForwardingEnable(bool enable) {
  auto [on, st] = firewall::IPForwardingEnable(enable);
  (void)on;
  return st;
}
Status DaemonFirewall::SetupFirewallLinux(bool enable) { return firewall::SetupFirewallLinux(enable); }
Status DaemonFirewall::VerifyFirewallSetup() { return firewall::VerifyFirewallSetup(); }
void DaemonFirewall::EnsureLoopbackPath() { firewall::EnsureLoopbackPath(); }
void DaemonFirewall::UpdateACLs(const models::Config& cfg) { accessctl::UpdateACLs(cfg); }
// Reduces each device to its name and two addresses, in the order given, and picks the rule style
// from the legacy-firewall setting at each call.
Status DaemonFirewall::SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) {
  std::vector<firewall::VDevNAT> nat;
  nat.reserve(devices.size());
  for (const auto& d : devices) nat.push_back({d.Name, d.SecureIP, d.TargetIP});
  firewall::VDevNATReport report;
  auto st = firewall::SyncVDevNAT(nat, config::IsLegacyFirewall(), &report);
  // Runs whatever the status is, so the caller's earlier contents are replaced on failure too.
  in_place = std::move(report.in_place);
  return st;
}

ConnectivityServices StartConnectivityServices(connectivity::ConnOps conn_ops,
                                               std::shared_ptr<ConnectivityOps> fallback_connectivity,
                                               std::shared_ptr<FirewallOps> fallback_firewall) {
  ConnectivityServices services{
      .connectivity = std::make_shared<DaemonConnectivity>(std::move(fallback_connectivity), std::move(conn_ops)),
      .firewall = std::make_shared<DaemonFirewall>(std::move(fallback_firewall)),
  };
  // Reads the owner at each call instead of capturing ports here, so the firewall gets the ports
  // current at that moment.
  firewall::SetProxyPortsSource([] {
    const proxyowner::ProxyOwner& owner = proxyowner::GetProxyOwner();
    return firewall::ProxyPorts{.public_port = owner.FirewallPort(), .wg_internal_port = owner.WGInternalPort()};
  });
  // Called with the proxy owner's mutex held; the firewall never calls back.
  proxyowner::GetProxyOwner().SetInternalPortObserver([](int port) {
    // The observer returns nothing to the owner, so a failure is only logged and the port change
    // itself goes on.
    if (auto st = firewall::SetWireGuardInternalPort(port); !st) {
      logging::Warnf(firewall::kArea, "cannot close WireGuard's internal port: {}", st.error());
    }
  });
  return services;
}

void StopConnectivityServices() {
  // Undoes the links in the reverse order of their setup; the null functions leave neither side
  // holding a callback.
  proxyowner::GetProxyOwner().SetInternalPortObserver(nullptr);
  firewall::SetProxyPortsSource(nullptr);
}

}  // namespace palvenor::daemon
