// The daemon's real connectivity and forwarding services behind the sync
// pass's two interfaces (sync_services.h): the proxy owner, the connection
// check and the peer resets; and IPv4 forwarding. The firewall's other
// operations stay with the implementation that was installed before.
#pragma once

#include <memory>

#include "cmd/palvenor/daemon/sync_services.h"

namespace palvenor::daemon {

class DaemonConnectivity final : public ConnectivityOps {
 public:
  void SyncProxyState(models::Config& cfg, bool apply_endpoints) override;
  void ApplyProxyEndpoints(models::Config& cfg) override;
  void SaveProxyState() override;
  int ProxyPort() override;
  void ClearPortRollState() override;
  void ConnectionCheck(const models::Config& cfg) override;
  void ResetPeersState() override;
  // Peer alerts are not part of this service; the fallback's answer.
  void CalcPeersOnlineState() override;

  explicit DaemonConnectivity(std::shared_ptr<ConnectivityOps> fallback) : fallback_(std::move(fallback)) {}

 private:
  std::shared_ptr<ConnectivityOps> fallback_;
};

// Forwarding through IPForwardingEnable; every other operation goes to the
// fallback.
class ForwardingFirewall final : public FirewallOps {
 public:
  explicit ForwardingFirewall(std::shared_ptr<FirewallOps> fallback) : fallback_(std::move(fallback)) {}

  Status IPForwardingEnable(bool enable) override;

  Status SetupFirewallLinux(bool enable) override { return fallback_->SetupFirewallLinux(enable); }
  Status VerifyFirewallSetup() override { return fallback_->VerifyFirewallSetup(); }
  void EnsureLoopbackPath() override { fallback_->EnsureLoopbackPath(); }
  void UpdateACLs(const models::Config& cfg) override { fallback_->UpdateACLs(cfg); }
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices) override {
    return fallback_->SyncVDevNAT(devices);
  }
  std::vector<std::string> RepairForeignFirewalls(int proxy_port, const std::string& iface, bool forwarding) override {
    return fallback_->RepairForeignFirewalls(proxy_port, iface, forwarding);
  }
  Result<FirewalldCheck> CheckFirewalld(int port, const std::string& iface) override {
    return fallback_->CheckFirewalld(port, iface);
  }
  Result<std::vector<InputBlock>> CheckInboundFirewall(int port, const std::string& iface) override {
    return fallback_->CheckInboundFirewall(port, iface);
  }
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string& iface) override {
    return fallback_->CheckForwardFirewall(iface);
  }
  void UpdateForwards() override { fallback_->UpdateForwards(); }

 private:
  std::shared_ptr<FirewallOps> fallback_;
};

// Installs both over whatever is installed now (the do-nothing stand-ins at
// daemon start). UninstallConnectivityServices puts the previous ones back.
void InstallConnectivityServices();
void UninstallConnectivityServices();

}  // namespace palvenor::daemon
