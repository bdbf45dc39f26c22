/*
 * Do-nothing implementations of the two service interfaces, for a process that has no real ones.
 * Each overridden method runs Note and hands back a neutral result, such as success, port 0 or an
 * empty list, so a caller needs no null check. Note logs through a once_flag held per object, so
 * the number of objects decides how often the line appears. The Absent functions therefore share
 * one object, while the NewAbsent functions make a fresh one on each call.
 */
#include "cmd/palvenor/daemon/sync_services.h"

#include <mutex>

#include "intern/logging/logging.h"

namespace palvenor::daemon {
namespace {

// Stand-ins used while the daemon has no implementation installed: they
// change nothing and say so once.
class AbsentConnectivity final : public ConnectivityOps {
 public:
  peerplan::ProxyPorts SyncProxyState(const models::Config&, bool) override {
    Note();
    return {};
  }
  peerplan::ProxyPorts ApplyProxyEndpoints(const models::Config&) override {
    Note();
    return {};
  }
  void SaveProxyState() override { Note(); }
  int ProxyPort() override {
    Note();
    return 0;
  }
  void ClearPortRollState() override { Note(); }
  void ConnectionCheck(const models::Config&) override { Note(); }
  void ResetPeersState() override { Note(); }
  void CalcPeersOnlineState() override { Note(); }

 private:
  void Note() {
    std::call_once(once_, [] {
      logging::Debug("daemon", "proxy, connection checks and peer alerts are not available in this build");
    });
  }
  std::once_flag once_;
};

class AbsentFirewall final : public FirewallOps {
 public:
  Status SetupFirewallLinux(bool) override { return Note(); }
  Status VerifyFirewallSetup() override { return Note(); }
  void EnsureLoopbackPath() override { Note(); }
  Status IPForwardingEnable(bool) override { return Note(); }
  void UpdateACLs(const models::Config&) override { Note(); }
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override {
    // The call returns success although no rule exists, so the caller has to read in_place: three
    // devices give {false, false, false}, whatever the vector held before.
    in_place.assign(devices.size(), false);
    return Note();
  }
  std::vector<std::string> RepairForeignFirewalls(int, const std::string&, bool) override {
    Note();
    return {};
  }
  Result<FirewalldCheck> CheckFirewalld(int, const std::string&) override {
    Note();
    // Running stays false, which marks the Finding as not valid.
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
  // The empty Status means success, so callers of the Status methods see no error.
  Status Note() {
    std::call_once(once_, [] {
      logging::Debug("daemon", "firewall, access control and forwarding are not available in this build");
    });
    return {};
  }
  std::once_flag once_;
};

}  // namespace

std::shared_ptr<ConnectivityOps> NewAbsentConnectivityOps() { return std::make_shared<AbsentConnectivity>(); }
std::shared_ptr<FirewallOps> NewAbsentFirewallOps() { return std::make_shared<AbsentFirewall>(); }

// One stand-in each per process, so the note is written once.
std::shared_ptr<ConnectivityOps> AbsentConnectivityOps() {
  // Held through a pointer that is never deleted, so threads still running during static
  // destruction can go on using the object.
  static auto* ops = new std::shared_ptr<ConnectivityOps>(NewAbsentConnectivityOps());
  return *ops;
}

std::shared_ptr<FirewallOps> AbsentFirewallOps() {
  static auto* ops = new std::shared_ptr<FirewallOps>(NewAbsentFirewallOps());
  return *ops;
}

}  // namespace palvenor::daemon
