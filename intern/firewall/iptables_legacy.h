// The legacy firewall of the Kestrova build: the agent's rules in the host's
// own iptables tables `filter` and `nat` and their built-in chains, with one
// chain of its own, `forwards` in `nat`. In force when the configuration's
// LegacyFirewall flag is set in the Kestrova build (Firewall's legacy_firewall
// option);
// then the nft primitives, the table build and the verification hand their
// work to the counterparts here. No access control, address sets or
// virtual-device NAT.
//
// Every rule is looked for with `iptables -C` before it is added, so a
// rebuild adds no duplicate. Values that become words of an iptables
// command (interface names, addresses, ports) are checked and printed
// canonically first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/firewall/tables.h"
#include "intern/models/config.h"

namespace palvenor::firewall {

// Whether the legacy firewall is in force for cfg: its LegacyFirewall flag is
// set and this is the Kestrova build.
bool LegacyFirewallInForce(const models::Config& cfg);

// The build and removal of this form is Firewall's (its
// SetupFirewallLinux): with true it adds the rules (the public UDP port
// from the proxy's ports, 51820 when 0), the only error being "failed to
// get default interface: %v"; with false it removes the chain `forwards`
// and the jumps to it, and the other rules in the built-in chains stay.

// The counterparts of the nft primitives. A table name that contains "nat"
// means iptables' `nat`, any other `filter`.
bool TableExistsIPTables(std::string_view table);
bool ChainExistsIPTables(std::string_view table, std::string_view chain);
void CreateChainIPTables(std::string_view table, std::string_view chain, std::string_view rule);
Status FlushChainIPTables(std::string_view table, std::string_view chain);
Status DeleteTableIPTables(std::string_view table);
// Translates one nft rule text: a port forward ("tcp dport { 8080 } dnat to
// 192.168.1.20:80"), a masquerade of a source prefix, a jump. Anything else
// is skipped with a debug line and counts as done. A port forward also
// masquerades what comes from the prefixes of mesh_network (the
// configuration's Wireguard.Network) to its target.
Status AddRuleIPTables(std::string_view table, std::string_view chain, std::string_view rule,
                       std::string_view mesh_network);
// "iptables not responsive: %v - %s" when `iptables -L -n` fails.
Status verifyFirewallSetupIPTables();

// ---- the steps ----

void createIPTablesChain(std::string_view table, std::string_view chain);
void deleteIPTablesChain(std::string_view table, std::string_view chain);
void flushIPTablesChain(std::string_view table, std::string_view chain);
// Appends the rule unless `-C` finds it.
void addIPTablesRule(std::string_view table, std::string_view chain, const std::vector<std::string>& rule);
bool ruleExistsIPTables(std::string_view table, std::string_view chain, const std::vector<std::string>& rule);

}  // namespace palvenor::firewall
