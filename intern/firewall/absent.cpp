/*
 * A FirewallOps that changes nothing, for builds without firewall support. Calls returning a
 * status or result succeed, and the checks give empty or default findings, so callers need no
 * special case. Each method goes through Note, which logs the absence once per object.
 */
#include <mutex>

#include "intern/firewall/firewall_ops.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

class AbsentFirewall final : public FirewallOps {
 public:
  Status SetupFirewallLinux(bool) override { return Note(); }
  Status VerifyFirewallSetup() override { return Note(); }
  void EnsureLoopbackPath() override { Note(); }
  Status IPForwardingEnable(bool) override { return Note(); }
  void UpdateACLs(const models::Config&) override { Note(); }
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override {
    // Success alone does not mean the NAT exists: the caller gets one false per device, replacing
    // whatever the vector held.
    in_place.assign(devices.size(), false);
    return Note();
  }
  std::vector<std::string> RepairForeignFirewalls(int, const std::string&, bool) override {
    Note();
    return {};
  }
  Result<FirewalldCheck> CheckFirewalld(int, const std::string&) override {
    Note();
    return FirewalldCheck{};
  }
  Result<std::vector<InputBlock>> CheckInboundFirewall(int, const std::string&) override {
    Note();
    return std::vector<InputBlock>{};
  }
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string&) override {
    Note();
    return std::vector<ForwardBlock>{};
  }
  void UpdateForwards() override { Note(); }

 private:
  Status Note() {
    // once_ belongs to the object and call_once is thread-safe, so repeated or concurrent calls
    // log a single line.
    std::call_once(once_, [] {
      logging::Debug("daemon", "firewall, access control and forwarding are not available in this build");
    });
    return {};
  }
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<FirewallOps> NewAbsentFirewallOps() { return std::make_shared<AbsentFirewall>(); }

}  // namespace palvenor::firewall
