// The daemon's real connectivity and firewall services behind the sync
// pass's two interfaces (sync_services.h): the proxy owner, the connection
// check and the peer resets; the agent's own nftables tables (build,
// removal, verification, loopback repair), IPv4 forwarding, the
// access-control sets and the virtual-device NAT. The checks of other
// firewalls stay with the implementation that was installed before.
#pragma once

#include <memory>

#include "cmd/palvenor/daemon/sync_services.h"
#include "intern/connectivity/conn_ops.h"

namespace palvenor::daemon {

class DaemonConnectivity final : public ConnectivityOps {
 public:
  peerplan::ProxyPorts SyncProxyState(const models::Config& cfg, bool apply_endpoints) override;
  peerplan::ProxyPorts ApplyProxyEndpoints(const models::Config& cfg) override;
  void SaveProxyState() override;
  int ProxyPort() override;
  void ClearPortRollState() override;
  void ConnectionCheck(const models::Config& cfg) override;
  void ResetPeersState() override;
  // Peer alerts are not part of this service; the fallback's answer.
  void CalcPeersOnlineState() override;

  // The connection check tests peers with conn_ops.
  DaemonConnectivity(std::shared_ptr<ConnectivityOps> fallback, connectivity::ConnOps conn_ops)
      : fallback_(std::move(fallback)), conn_ops_(std::move(conn_ops)) {}

 private:
  std::shared_ptr<ConnectivityOps> fallback_;
  connectivity::ConnOps conn_ops_;
};

// The tables, forwarding and virtual-device NAT through the firewall
// package, the access-control sets through accessctl; every other operation
// goes to the fallback.
class DaemonFirewall final : public FirewallOps {
 public:
  explicit DaemonFirewall(std::shared_ptr<FirewallOps> fallback) : fallback_(std::move(fallback)) {}

  Status IPForwardingEnable(bool enable) override;
  Status SetupFirewallLinux(bool enable) override;
  Status VerifyFirewallSetup() override;
  void EnsureLoopbackPath() override;

  void UpdateACLs(const models::Config& cfg) override;
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override;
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
  std::optional<firewall::RulesetGeneration> RulesetGeneration() override {
    return firewall::CurrentRulesetGeneration();
  }

 private:
  std::shared_ptr<FirewallOps> fallback_;
};

// The daemon's two services.
struct ConnectivityServices {
  std::shared_ptr<ConnectivityOps> connectivity;
  std::shared_ptr<FirewallOps> firewall;
};

// Builds both over the fallbacks (the checks of other firewalls, the
// do-nothing stand-ins), the connection check on conn_ops, and gives the
// firewall the proxy owner's ports (the public port, and WireGuard's
// internal port as it changes). StopConnectivityServices takes the proxy
// owner's ports from the firewall again.
ConnectivityServices StartConnectivityServices(connectivity::ConnOps conn_ops,
                                               std::shared_ptr<ConnectivityOps> fallback_connectivity,
                                               std::shared_ptr<FirewallOps> fallback_firewall);
void StopConnectivityServices();

}  // namespace palvenor::daemon
