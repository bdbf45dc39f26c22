// The sync pass's checks and repairs of other firewalls on the host (ufw,
// firewalld, Docker, hand-written nftables rulesets, legacy iptables),
// through the doctor package.
#pragma once

#include <memory>

#include "cmd/palvenor/daemon/sync_services.h"

namespace palvenor::daemon {

// The diagnosis and repair of other firewalls; every other firewall step
// goes to the fallback.
class ForeignFirewalls final : public FirewallOps {
 public:
  explicit ForeignFirewalls(std::shared_ptr<FirewallOps> fallback) : fallback_(std::move(fallback)) {}

  std::vector<std::string> RepairForeignFirewalls(int proxy_port, const std::string& iface, bool forwarding) override;
  Result<FirewalldCheck> CheckFirewalld(int port, const std::string& iface) override;
  Result<std::vector<InputBlock>> CheckInboundFirewall(int port, const std::string& iface) override;
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string& iface) override;

  Status SetupFirewallLinux(bool enable) override { return fallback_->SetupFirewallLinux(enable); }
  Status VerifyFirewallSetup() override { return fallback_->VerifyFirewallSetup(); }
  void EnsureLoopbackPath() override { fallback_->EnsureLoopbackPath(); }
  Status IPForwardingEnable(bool enable) override { return fallback_->IPForwardingEnable(enable); }
  void UpdateACLs(const models::Config& cfg) override { fallback_->UpdateACLs(cfg); }
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override {
    return fallback_->SyncVDevNAT(devices, in_place);
  }
  void UpdateForwards() override { fallback_->UpdateForwards(); }

 private:
  std::shared_ptr<FirewallOps> fallback_;
};

}  // namespace palvenor::daemon
