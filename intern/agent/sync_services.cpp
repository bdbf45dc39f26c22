#include "intern/agent/sync_services.h"

#include <mutex>

#include "intern/logging/logging.h"

namespace palvenor::agent {
namespace {

// The stand-in used while the daemon has no implementation installed: it
// changes nothing and says so once.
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

}  // namespace

std::shared_ptr<ConnectivityOps> NewAbsentConnectivityOps() { return std::make_shared<AbsentConnectivity>(); }

// One stand-in per process, so the note is written once.
std::shared_ptr<ConnectivityOps> AbsentConnectivityOps() {
  static auto* ops = new std::shared_ptr<ConnectivityOps>(NewAbsentConnectivityOps());
  return *ops;
}

}  // namespace palvenor::agent
