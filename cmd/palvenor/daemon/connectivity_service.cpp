#include "cmd/palvenor/daemon/connectivity_service.h"

#include <mutex>

#include "cmd/palvenor/daemon/connection_check.h"
#include "cmd/palvenor/daemon/proxy_owner.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/peerstate/online.h"

namespace palvenor::daemon {

void DaemonConnectivity::SyncProxyState(models::Config& cfg, bool apply_endpoints) {
  GetProxyOwner().syncProxyState(cfg, apply_endpoints);
}
void DaemonConnectivity::ApplyProxyEndpoints(models::Config& cfg) { GetProxyOwner().applyProxyEndpoints(cfg); }
void DaemonConnectivity::SaveProxyState() { GetProxyOwner().saveProxyState(); }
int DaemonConnectivity::ProxyPort() { return GetProxyOwner().ProxyPort(); }
void DaemonConnectivity::ClearPortRollState() { GetProxyOwner().ClearPortRollState(); }
void DaemonConnectivity::ConnectionCheck(const models::Config& cfg) { daemon::ConnectionCheck(cfg); }
void DaemonConnectivity::ResetPeersState() { daemon::ResetPeersState(); }
void DaemonConnectivity::CalcPeersOnlineState() { peerstate::CalcPeersOnlineState(); }

Status ForwardingFirewall::IPForwardingEnable(bool enable) {
  auto [on, st] = firewall::IPForwardingEnable(enable);
  (void)on;
  return st;
}

namespace {
std::mutex g_mu;
std::shared_ptr<ConnectivityOps> g_prev_conn;
std::shared_ptr<FirewallOps> g_prev_fw;
bool g_installed = false;
}  // namespace

void InstallConnectivityServices() {
  std::lock_guard lock(g_mu);
  if (g_installed) return;
  g_prev_conn = GetConnectivityOps();
  g_prev_fw = GetFirewallOps();
  SetConnectivityOps(std::make_shared<DaemonConnectivity>(g_prev_conn));
  SetFirewallOps(std::make_shared<ForwardingFirewall>(g_prev_fw));
  g_installed = true;
}

void UninstallConnectivityServices() {
  std::lock_guard lock(g_mu);
  if (!g_installed) return;
  SetConnectivityOps(g_prev_conn);
  SetFirewallOps(g_prev_fw);
  g_prev_conn.reset();
  g_prev_fw.reset();
  g_installed = false;
}

}  // namespace palvenor::daemon
