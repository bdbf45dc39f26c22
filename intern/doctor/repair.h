// Repairs other firewalls that block the mesh: for each finding of the
// diagnosis it adds the narrowest exception in that firewall's own terms,
// and it removes the exceptions it added earlier for a UDP port the node no
// longer uses.
//
// Every ufw, nft and iptables exception carries the comment palvenor, so it
// can be found again, and is looked for before it is added (ufw skips a rule
// it holds already; nft and iptables are asked first), so a repeated repair
// adds nothing. firewalld gets the tunnel moved to its zone "trusted"
// (runtime and permanent) and the port opened at runtime only; the port it
// opened last is remembered by the caller's FirewalldMemory (the daemon keeps
// one for its life), so a new port first closes the old one.
//
// The daemon runs it once per sync pass; it never fails as a whole, and
// each action gives one report line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/doctor/diagnosis.h"

namespace palvenor::doctor {

// The comment of every exception the agent adds.
inline constexpr std::string_view kExceptionComment = "palvenor";

// The zone and port that firewalld was last told to open; no comment marks
// a firewalld change, so this is how the next repair finds it again.
struct FirewalldMemory {
  std::mutex mu;  // held for a whole firewalld step
  std::string zone;
  int port = 0;  // 0: nothing opened
};

// port: the node's public UDP port, 0 for none; forwarding: the node
// forwards traffic (relay host, gateway, virtual devices, Kestrova build);
// firewalld: what earlier repairs opened in firewalld.
std::vector<std::string> RepairForeignFirewalls(int port, std::string_view iface, bool forwarding,
                                                FirewalldMemory& firewalld);

// ---- the steps, for tests ----

// One nft rule, as `nft -a list ruleset` names it.
struct nftRuleRef {
  std::string family, table, chain, handle;
  bool operator==(const nftRuleRef&) const = default;
};

using ReportFn = std::function<void(const std::string& message, const Status& error)>;
void repairFirewalld(const Firewalld& fd, int port, std::string_view iface, FirewalldMemory& memory,
                     const ReportFn& report);
// Runs ufw; "%v: %s" (run error, trimmed output) on a failure.
Status ufw(std::vector<std::string> args);
// Inserts the rule with the exception comment at the top of the chain,
// unless the chain holds it already.
Status nftInsert(std::string_view family, std::string_view table, std::string_view chain,
                 const std::vector<std::string>& rule);
// Inserts what the block lacks (replies, traffic in from the tunnel) into an
// iptables chain, each rule tested with -C first.
Status iptablesEnsure(std::string_view tool, std::string_view chain, std::string_view iface, const ForwardBlock& b);
std::vector<std::string> removeStalePortRules(int port);
std::vector<int> staleUFWRules(std::string_view status, int port);
std::vector<nftRuleRef> staleNftRules(std::string_view listing, int port);

}  // namespace palvenor::doctor
