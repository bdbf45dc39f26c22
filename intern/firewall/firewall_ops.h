// The agent's firewall as the sync pass, its health steps and the RPC
// methods see it: the agent's own tables, IPv4 forwarding, the
// access-control sets, the virtual-device NAT and the checks and repairs of
// other firewalls on the host. Firewall (firewall.h) is the one real
// implementation; the do-nothing stand-in below serves processes and tests
// that have none.
//
// Configuration arguments are deep copies that the caller keeps; the
// implementations must not hold on to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/firewall/generation.h"
#include "intern/models/config.h"
#include "intern/stores/vdevices.h"

namespace palvenor::firewall {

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
  // ICMP redirects off on the tunnel interface of a relay host, and put back
  // (send_redirects.h); a firewall that does not touch them does nothing.
  virtual Status TunnelRedirectsOff(std::string_view /*iface*/) { return {}; }
  virtual Status RestoreRedirects() { return {}; }
  // The nftables ruleset generation (CurrentRulesetGeneration); nothing
  // when it cannot be read, and then the health check verifies the tables
  // every time.
  virtual std::optional<::palvenor::firewall::RulesetGeneration> RulesetGeneration() { return std::nullopt; }
};

// A stand-in that changes nothing; each one writes one debug line, the
// first time it is used, saying that the firewall steps are not available.
std::shared_ptr<FirewallOps> NewAbsentFirewallOps();

}  // namespace palvenor::firewall
