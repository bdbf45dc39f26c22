// The daemon's real connectivity and firewall services behind the sync
// pass's two interfaces (sync_services.h): the proxy owner, the connection
// check and the peer resets; and the wiring of the agent's one Firewall
// (intern/firewall) to the agent's configuration and proxy owner and the
// process's paths.
#pragma once

#include <memory>

#include "intern/agent/agent_stores.h"
#include "intern/agent/sync_services.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/firewall/firewall.h"

namespace palvenor::agent {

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

  // The connection check tests peers with conn_ops; the rest works on the
  // agent's stores.
  DaemonConnectivity(std::shared_ptr<ConnectivityOps> fallback, connectivity::ConnOps conn_ops, AgentStores stores)
      : fallback_(std::move(fallback)), conn_ops_(std::move(conn_ops)), stores_(std::move(stores)) {}

 private:
  std::shared_ptr<ConnectivityOps> fallback_;
  connectivity::ConnOps conn_ops_;
  AgentStores stores_;
};

// The daemon's two services.
struct ConnectivityServices {
  std::shared_ptr<ConnectivityOps> connectivity;
  std::shared_ptr<FirewallOps> firewall;
};

// The agent's firewall as the daemon builds it at start-up: the agent's
// configuration and its legacy-firewall choice, the tunnel interface and
// the sysctl drop-in of the process's paths, the agent's proxy owner's
// ports, the access sets from accessctl and the checks of other firewalls
// from the doctor package.
std::shared_ptr<firewall::Firewall> NewDaemonFirewall(const AgentStores& stores);

// Builds the connectivity service over its fallback with the connection
// check on conn_ops and the rest on stores, hands the firewall on, and
// tells the firewall WireGuard's internal port as the stores' proxy owner
// changes it. StopConnectivityServices stops telling it.
ConnectivityServices StartConnectivityServices(connectivity::ConnOps conn_ops,
                                               std::shared_ptr<ConnectivityOps> fallback_connectivity,
                                               std::shared_ptr<firewall::Firewall> firewall,
                                               const AgentStores& stores);
void StopConnectivityServices(proxyowner::ProxyOwner& proxy_owner);

}  // namespace palvenor::agent
