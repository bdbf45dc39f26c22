// Finds other firewalls on the host that block the mesh, and describes each
// in one line. Changes nothing.
//
// Three checks: firewalld (the tunnel's zone and whether the default-route
// interface's zone opens the public UDP port), input chains and forward
// chains with a drop policy in nftables (ufw, Docker, a hand-written
// ruleset), and the legacy iptables FORWARD chain. A chain counts as
// accepting what it, or a chain it jumps to, accepts. The agent's own
// tables (names beginning "palvenor_") and family ip6 are never reported.
//
// The port is the node's public UDP port; 0 means none, and then every port
// test passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::doctor {

struct Firewalld {
  std::string IfaceZone;  // the tunnel interface's zone
  std::string PortZone;   // the zone of the IPv4 default-route interface
  bool Trusted = false;   // IfaceZone is "trusted"
  bool PortOK = false;    // PortZone admits the UDP port (true for port 0)
  std::string String() const;
};

struct FirewalldCheck {
  bool Running = false;  // the finding means something only when true
  Firewalld Finding;
};

struct InputBlock {
  std::string Family, Table, Chain;
  bool PortOK = false;   // the chain accepts the UDP port
  bool IfaceOK = false;  // the chain accepts traffic naming the tunnel interface
  bool UFW = false;      // the chain's table holds ufw's chains
  std::string String() const;
};

struct ForwardBlock {
  std::string Family, Table, Chain;
  bool InOK = false;     // forwarding from the tunnel is accepted
  bool ReplyOK = false;  // replies towards the tunnel are accepted
  bool Docker = false;
  bool UFW = false;
  bool Legacy = false;   // from the legacy iptables tables, not nftables
  std::string String() const;
};

// firewalld that is absent, stopped or not "running" is no error (Running
// false). The one error is a running firewalld that does not tell its
// default zone; an error therefore always means firewalld runs.
Result<FirewalldCheck> CheckFirewalld(int port, std::string_view iface);
// Errors: "nft -j list ruleset: %v", "parse nft json: %v".
Result<std::vector<InputBlock>> CheckInboundFirewall(int port, std::string_view iface);
// The same errors; the legacy block, if any, comes last.
Result<std::vector<ForwardBlock>> CheckForwardFirewall(std::string_view iface);

// Names read from the host's ruleset become words of nft commands, and nft
// parses its words as one command line: only a known family and names that
// nft reads back as one plain word are used.
bool NftFamily(std::string_view family);
bool NftPlainName(std::string_view name);

// ---- the steps, for tests ----

// One chain of the JSON ruleset listing.
struct RulesetChain {
  std::string family, table, name, hook, policy;
};
Result<std::vector<RulesetChain>> ParseRulesetChains(std::string_view json);
// Whether a firewall-cmd port list ("8000-8100/udp 22/tcp") covers the UDP port.
bool portsCover(std::string_view list, int port);
// The lines of `chain` in a plain-text table listing, followed by those of
// the chains it jumps or goes to (each chain once), joined with "\n".
std::string reachableText(std::string_view table_text, std::string_view chain);
bool acceptsPort(std::string_view text, int port);
bool acceptsIface(std::string_view text, std::string_view iface);
bool acceptsIfaceDir(std::string_view text, std::string_view dir, std::string_view iface);
bool acceptsAnyEstablished(std::string_view text);
bool isUFW(std::string_view table_text);
// The block that an `iptables-legacy -S` listing gives, if any.
bool analyzeLegacyForward(std::string_view rules, std::string_view iface, ForwardBlock& out);

}  // namespace palvenor::doctor
