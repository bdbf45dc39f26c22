#include "intern/firewall/verify.h"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "intern/firewall/firewall.h"
#include "intern/paths/paths.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/tables.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostargs.h"
#include "intern/hostnet/loopback_probe.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

// The Kubernetes rule that drops packets to the loopback range from
// addresses outside it.
constexpr std::string_view kKubeLoopbackDrop = "! -s 127.0.0.0/8 -d 127.0.0.0/8";
// The exception of earlier versions, without the interface match.
constexpr std::string_view kOldException = "-d 127.0.0.0/8 -p udp -j ACCEPT";

// The exception's rule words after the chain name.
std::vector<std::string> ExceptionRule() {
  return {"-i", "lo", "-p", "udp", "-d", "127.0.0.0/8", "-m", "comment", "--comment", "palvenor", "-j", "ACCEPT"};
}

// Runs an iptables tool, waiting up to 5 s for its lock.
hostnet::ToolRun RunIptables(const std::string& tool, std::vector<std::string> args) {
  std::vector<std::string> argv{tool, "-w", "5"};
  for (auto& a : args) argv.push_back(std::move(a));
  return hostnet::RunTool(std::move(argv));
}

}  // namespace

// Whether an `nft list chains` listing holds the chain in the ip6 table:
// a "table ip6 <table> {" line, then a "chain <chain> {" line before the
// next table.
bool HasIP6Chain(std::string_view listing, std::string_view table, std::string_view chain) {
  const std::string table_line = fmt::format("table ip6 {} {{", table);
  const std::string chain_line = fmt::format("chain {} {{", chain);
  bool in_table = false;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("table ")) {
      in_table = line == table_line;
    } else if (in_table && line == chain_line) {
      return true;
    }
  }
  return false;
}


Status Firewall::VerifyFirewallSetup() { return VerifyFirewallSetup(nft_.Legacy()); }

Status Firewall::VerifyFirewallSetup(bool legacy_firewall) {
  if (legacy_firewall) return verifyFirewallSetupIPTables();
  // One listing holds every table with its chains (no rules, no set members).
  auto run = nft_.Run({"list", "chains"});
  if (!run.ok()) return Failf("nftables not responsive: {} - {}", run.ErrorText(), run.result.combined());
  const TableListing listing = ParseTableListing(run.result.out);
  for (auto table : {kFilterTable, kNatTable, kForwardTable}) {
    if (!listing.HasTable(table)) return Failf("critical table '{}' is missing", table);
  }
  std::vector<std::pair<std::string_view, std::string_view>> chains = {
      {kFilterTable, "input"}, {kNatTable, "prerouting"}, {kNatTable, "postrouting"}, {kForwardTable, "forward"}};
  if (paths::IsKestrova()) chains.emplace_back(kNatTable, "forwards");
  for (const auto& [table, chain] : chains) {
    if (!listing.HasChain(table, chain)) return Failf("critical chain '{}.{}' is missing", table, chain);
  }
  // The IPv6 guard of WireGuard's internal port, where it was built; the
  // same listing holds it.
  if (IPv6GuardBuilt() && !HasIP6Chain(run.result.out, kFilterTable, "input")) {
    return Failf("critical chain 'ip6 {}.input' is missing", kFilterTable);
  }
  logging::Debug(kArea, "verification passed, all critical tables and chains exist");
  return {};
}

void Firewall::EnsureLoopbackPath() {
  if (Probe()) return;
  logging::Warnf(kArea, "loopback path blocked: UDP from the physical IP to 127.0.0.0/8 is not delivered; attempting repair");
  fixCalicoLoopbackDrop();
  if (Probe()) {
    logging::Infof(kArea, "loopback path repaired");
  } else {
    logging::Warnf(kArea,
                   "loopback path still blocked after repair: a firewall palvenor does not manage is dropping WG -> "
                   "proxy loopback traffic (run 'palvenor doctor')");
  }
}

void fixCalicoLoopbackDrop() {
  for (const std::string tool : {"iptables-legacy", "iptables"}) {
    if (!system::LookPath(tool)) continue;
    const auto input = RunIptables(tool, {"-S", "INPUT"});
    if (!input.error) continue;
    const std::string input_rules = input.result.combined();
    if (input_rules.find(kOldException) != std::string::npos) continue;
    std::vector<std::string> check{"-C", "INPUT"};
    for (auto& w : ExceptionRule()) check.push_back(w);
    if (RunIptables(tool, check).error) continue;
    // A missing chain answers with the tool's error text, which matches
    // nothing below.
    const auto kube = RunIptables(tool, {"-S", "KUBE-FIREWALL"});
    if ((input_rules + kube.result.combined()).find(kKubeLoopbackDrop) == std::string::npos) continue;
    std::vector<std::string> insert{"-I", "INPUT", "1"};
    for (auto& w : ExceptionRule()) insert.push_back(w);
    if (auto res = RunIptables(tool, insert); !res.error) {
      logging::Warnf(kArea, "failed to add loopback UDP exception ({}): {}", tool, res.error.error());
    } else {
      logging::Infof(kArea, "added Kubernetes loopback UDP exception ({}): udp -> 127.0.0.0/8", tool);
    }
  }
}


}  // namespace palvenor::firewall
