// The services of the peer-connectivity and firewall code that the sync pass
// and its hub and firewall steps call, as two small interfaces.
//
// ConnectivityOps is the daemon's proxy owner and connection check: it keeps
// the connection proxy in line with the configuration, tests the peers and
// raises their online/offline alerts. FirewallOps is the agent's firewall,
// access-control and foreign-firewall code. The sync pass only decides when
// to call them; what they do is theirs.
//
// The daemon builds one of each at start and hands them to the sync pass's
// context and to the RPC methods. Where none is given (a process without a
// daemon, a test), the stand-ins below do nothing and write one debug line
// (once per process) saying that the steps are not available in this build.
//
// Configuration arguments are deep copies that the caller keeps; the
// implementations must not hold on to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/firewall/generation.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/stores/vdevices.h"

namespace palvenor::daemon {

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

// What the firewall reports about firewalld.
struct FirewalldFinding {
  std::string IfaceZone;  // the tunnel interface's zone
  std::string PortZone;   // the default route interface's zone
  bool Trusted = false;   // the interface's zone is trusted
  bool PortOK = false;    // that zone admits the UDP port (yes for port 0)
  std::string Text;       // the finding as one line
  const std::string& String() const { return Text; }
};

struct FirewalldCheck {
  bool Running = false;  // firewalld runs; the finding is valid only then
  FirewalldFinding Finding;
};

// An input chain with a drop policy that blocks the UDP port or the tunnel.
struct InputBlock {
  std::string Family, Table, Chain;
  bool PortOK = false;
  bool IfaceOK = false;
  bool UFW = false;
  std::string Text;
  const std::string& String() const { return Text; }
};

// A forward chain with a drop policy that blocks the tunnel's traffic.
struct ForwardBlock {
  std::string Family, Table, Chain;
  bool InOK = false;
  bool ReplyOK = false;
  bool Docker = false;
  bool UFW = false;
  bool Legacy = false;
  std::string Text;
  const std::string& String() const { return Text; }
};

class FirewallOps {
 public:
  virtual ~FirewallOps() = default;

  // With yes builds the agent's tables, chains, sets and rules; with no
  // removes them.
  virtual Status SetupFirewallLinux(bool enable) = 0;
  // No error when the agent's tables and base chains are in place.
  virtual Status VerifyFirewallSetup() = 0;
  // Makes sure UDP from the host's own address reaches loopback addresses.
  virtual void EnsureLoopbackPath() = 0;
  // Turns IPv4 forwarding on (persisted) or off.
  virtual Status IPForwardingEnable(bool enable) = 0;
  // Loads this node's access list into the firewall's address sets.
  virtual void UpdateACLs(const models::Config& cfg) = 0;
  // Points the virtual-device NAT at these devices. in_place gets one entry
  // per device: true when its NAT rules are in place.
  virtual Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) = 0;
  // Repairs other firewalls that block the tunnel; one text per action.
  virtual std::vector<std::string> RepairForeignFirewalls(int proxy_port, const std::string& iface,
                                                          bool forwarding) = 0;
  virtual Result<FirewalldCheck> CheckFirewalld(int port, const std::string& iface) = 0;
  virtual Result<std::vector<InputBlock>> CheckInboundFirewall(int port, const std::string& iface) = 0;
  virtual Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string& iface) = 0;
  // The Kestrova edition's forwarding rules; nothing in this edition.
  virtual void UpdateForwards() = 0;
  // The nftables ruleset generation (firewall::CurrentRulesetGeneration);
  // nothing when it cannot be read, and then the health check verifies the
  // tables every time.
  virtual std::optional<firewall::RulesetGeneration> RulesetGeneration() { return std::nullopt; }
};

// The stand-ins that do nothing; the same ones for the whole process, so
// each writes its note once.
std::shared_ptr<ConnectivityOps> AbsentConnectivityOps();
std::shared_ptr<FirewallOps> AbsentFirewallOps();
// A new pair of such stand-ins, each writing its note once.
std::shared_ptr<ConnectivityOps> NewAbsentConnectivityOps();
std::shared_ptr<FirewallOps> NewAbsentFirewallOps();

}  // namespace palvenor::daemon
