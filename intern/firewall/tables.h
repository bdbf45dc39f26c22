// The agent's own nftables tables, family `ip`:
//
//   palvenor_filter   chain input (what may reach this node), sets
//                     acl_device_ips and wg_internal_ports
//   palvenor_nat      chains prerouting, postrouting, output and forwards
//                     (the virtual-device DNAT rules), set vdev_targets
//   palvenor_forward  chain forward (what this node forwards), set
//                     acl_network_ips
//   palvenor_raw      a table of earlier versions, only ever deleted
//
// and, beside them, the `ip6` table palvenor_filter: chain input and set
// wg_internal_ports, so that WireGuard's internal port (it listens on every
// address family) is reachable over IPv6 from loopback only, like over
// IPv4. It is built in a transaction of its own right after the others: a
// host whose kernel has no IPv6 refuses it, and has nothing on IPv6 to guard.
// It is removed with the others, in the same transaction where the kernel
// takes it.
//
// Every build starts from empty tables and is applied as one `nft -f -`
// transaction, so readers see the old tables or the new ones, never a half
// build, and two builds give the same ruleset. Every base chain has the
// policy accept: the tables only drop what a rule drops.
//
// The build itself, its verification and the lock that serialises every
// change to these tables belong to Firewall (firewall.h); this header holds
// the names and the pure statement builders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"

namespace palvenor::firewall {

inline constexpr std::string_view kFilterTable = "palvenor_filter";
inline constexpr std::string_view kNatTable = "palvenor_nat";
inline constexpr std::string_view kForwardTable = "palvenor_forward";
inline constexpr std::string_view kRawTable = "palvenor_raw";

inline constexpr std::string_view kACLDeviceSet = "acl_device_ips";
inline constexpr std::string_view kACLNetworkSet = "acl_network_ips";
inline constexpr std::string_view kVDevTargetsSet = "vdev_targets";
// The UDP port WireGuard listens on behind the connection proxy (empty while
// no proxy runs).
inline constexpr std::string_view kWGInternalPortsSet = "wg_internal_ports";

// Fixed ports of the system: the host API (TCP), the tunnel identity probes
// (UDP), and the public UDP port opened while no proxy has bound one.
inline constexpr int kHostAPIPort = 51820;
inline constexpr int kTunnelIDPort = 51810;
inline constexpr int kDefaultPublicPort = 51820;

// The connection proxy's ports as the firewall reads them.
struct ProxyPorts {
  int public_port = 0;       // 0: no proxy has bound a port since start
  int wg_internal_port = 0;  // 0: WireGuard is not behind a proxy
};

// What one build is made from, every value checked and canonical. A value
// that failed its check is empty and the rules that need it are left out.
struct TableInputs {
  std::string tunnel;                // the tunnel interface
  std::string uplink;                // the default-route interface
  std::vector<std::string> network;  // the mesh range(s), canonical prefixes
  bool relay_host = false;
  bool network_gateway = false;
  bool access_control = false;
  bool kestrova = false;
  int public_port = kDefaultPublicPort;
  int wg_internal_port = 0;
};
// Checks and gathers the inputs; every value left out is logged as a
// warning (area firewall).
TableInputs CollectTableInputs(const models::Config& cfg, std::string_view tunnel, std::string_view uplink,
                               ProxyPorts ports);
// The statements of one build, in order. A removal is one entry of two
// lines (add, then delete, so that a missing table is no error).
std::vector<std::string> TableBuildStatements(const TableInputs& in);
// The statements that remove the four tables.
std::vector<std::string> TableRemovalStatements();
// The statements of the ip6 table (its removal first) and of its removal.
std::vector<std::string> IPv6GuardBuildStatements(const TableInputs& in);
std::vector<std::string> IPv6GuardRemovalStatements();
}  // namespace palvenor::firewall
