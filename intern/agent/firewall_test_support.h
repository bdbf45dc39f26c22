// A firewall stand-in for the daemon's tests: it changes nothing on the host,
// counts the table set-ups and forwarding switches it is asked for, and
// answers the foreign-firewall repair with a given list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "intern/agent/sync_services.h"

namespace palvenor::agent::testing {

class CountingFirewall final : public FirewallOps {
 public:
  explicit CountingFirewall(std::vector<std::string> repairs = {}) : repairs_(std::move(repairs)) {}

  int setups = 0, forwards = 0;
  Status SetupFirewallLinux(bool) override {
    ++setups;
    return {};
  }
  Status VerifyFirewallSetup() override { return {}; }
  void EnsureLoopbackPath() override {}
  Status IPForwardingEnable(bool) override {
    ++forwards;
    return {};
  }
  void UpdateACLs(const models::Config&) override {}
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>&, std::vector<bool>&) override { return {}; }
  std::vector<std::string> RepairForeignFirewalls(int, const std::string&, bool) override { return repairs_; }
  Result<FirewalldCheck> CheckFirewalld(int, const std::string&) override { return FirewalldCheck{}; }
  Result<std::vector<InputBlock>> CheckInboundFirewall(int, const std::string&) override {
    return std::vector<InputBlock>{};
  }
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string&) override {
    return std::vector<ForwardBlock>{};
  }
  void UpdateForwards() override {}

 private:
  std::vector<std::string> repairs_;
};

}  // namespace palvenor::agent::testing
