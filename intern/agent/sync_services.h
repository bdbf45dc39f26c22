// The services of the peer-connectivity and firewall code that the sync pass
// and its hub and firewall steps call, as two small interfaces.
//
// ConnectivityOps is the daemon's proxy owner and connection check: it keeps
// the connection proxy in line with the configuration, tests the peers and
// raises their online/offline alerts. FirewallOps (firewall_ops.h) is the
// agent's firewall, access-control and foreign-firewall code. The sync pass
// only decides when to call them; what they do is theirs.
//
// The daemon builds one of each at start and hands them to the sync pass's
// context and to the RPC methods. Where none is given (a process without a
// daemon, a test), stand-ins do nothing and write one debug line saying that
// the steps are not available in this build.
//
// Configuration arguments are deep copies that the caller keeps; the
// implementations must not hold on to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/firewall/firewall_ops.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {

class ConnectivityOps {
 public:
  virtual ~ConnectivityOps() = default;

  // Starts, restarts or keeps the connection proxy for cfg and writes its
  // public port into the configuration; with apply_endpoints also registers
  // the peers with the proxy and saves the proxy state, returning the
  // proxy's ports as ApplyProxyEndpoints does (else none). Without a proxy
  // the WireGuard listen port follows the configuration.
  virtual peerplan::ProxyPorts SyncProxyState(const models::Config& cfg, bool apply_endpoints) = 0;
  // Registers the hub and the online peers with the running proxy and
  // returns the loopback ports WireGuard is to reach them at, which the
  // caller hands to the WireGuard write with cfg.
  virtual peerplan::ProxyPorts ApplyProxyEndpoints(const models::Config& cfg) = 0;
  // Writes the proxy's state file (when it holds at least one peer).
  virtual void SaveProxyState() = 0;
  // The proxy's public UDP port; 0 when no proxy runs.
  virtual int ProxyPort() = 0;
  // Forgets the proxy's port-roll history (a freshly started tunnel).
  virtual void ClearPortRollState() = 0;
  // Tests every peer and applies the results to WireGuard; saves the peer
  // states. Consumes the tunnel-just-started flag.
  virtual void ConnectionCheck(const models::Config& cfg) = 0;
  // Resets the peers' allowed IPs to their own address and their states to
  // a first sync (a freshly started tunnel).
  virtual void ResetPeersState() = 0;
  // Detects the peers that went online or offline and raises their alerts.
  virtual void CalcPeersOnlineState() = 0;
};

// The firewall's interface is the firewall package's own (firewall_ops.h);
// these names keep the daemon's code reading as before.
using FirewallOps = firewall::FirewallOps;
using firewall::FirewalldFinding;
using firewall::FirewalldCheck;
using firewall::InputBlock;
using firewall::ForwardBlock;
using firewall::NewAbsentFirewallOps;

// The connectivity stand-in that does nothing; the same one for the whole
// process, so it writes its note once.
std::shared_ptr<ConnectivityOps> AbsentConnectivityOps();
// A new such stand-in, writing its note once.
std::shared_ptr<ConnectivityOps> NewAbsentConnectivityOps();

}  // namespace palvenor::agent
