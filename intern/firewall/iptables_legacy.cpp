/*
 * Turns the agent's firewall into iptables commands: Firewall::SetupFirewallIPTables builds or
 * removes the fixed rule set, and AddRuleIPTables recognises three forms of nft rule text and
 * translates them. Rule additions go through Ensure, which asks ruleExistsIPTables first, so the
 * host's tables are the only record of what was added. On removal the jumps go before the chain
 * they lead to, and a chain is flushed before it is deleted. A single rule that fails during the
 * build is logged and passed over, while a missing default interface ends the build before
 * anything is changed.
 */
#include "intern/firewall/iptables_legacy.h"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/paths/paths.h"
#include "intern/firewall/firewall.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/nft_values.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/hostargs.h"

namespace palvenor::firewall {
namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// A substring decides: "palvenor_nat" gives nat, while "palvenor_forward" gives filter, since
// iptables has no table for forwarding alone.
std::string Kind(std::string_view table) { return Contains(table, "nat") ? "nat" : "filter"; }

// iptables with these arguments, waiting up to 5 s for its lock.
hostnet::ToolRun Iptables(std::vector<std::string> args) {
  std::vector<std::string> argv{"iptables", "-w", "5"};
  for (auto& a : args) argv.push_back(std::move(a));
  return hostnet::RunTool(std::move(argv));
}

// A ToolRun's error member holds a value when the run succeeded, so `!run.error` is the test for
// failure throughout these functions and error() may be read only then.
std::string ErrText(const hostnet::ToolRun& run) { return run.error ? std::string() : run.error.error().text(); }

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds the rule at the top of the chain (insert) or at its end, unless the
// chain holds it already. No error when it was there; `added` tells which.
hostnet::ToolRun Ensure(std::string_view table, std::string_view chain, bool insert, const std::vector<std::string>& rule,
                      bool* added = nullptr) {
  if (added != nullptr) *added = false;
  // A default ToolRun counts as a success, so callers need not tell "already there" from "added
  // now" when they look for errors.
  if (ruleExistsIPTables(table, chain, rule)) return {};
  // Set before the command runs: true means that the rule was missing, not that it is in place
  // now. Callers check the error before they read it.
  if (added != nullptr) *added = true;
  std::vector<std::string> args{"-t", std::string(table), insert ? "-I" : "-A", std::string(chain)};
  if (insert) args.emplace_back("1");
  return Iptables(Concat(std::move(args), rule));
}

// Splits at blanks, so braces are recognised only when they stand alone: "{ 8080 }" gives three
// words, "{8080}" gives one that the port forward parser does not match.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Letters, digits and underscore only. A jump target that passes cannot begin with a dash and be
// read by iptables as an option.
bool IsWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

Result<int> ParsePort(std::string_view s) {
  // Five digits keep the sum at 99999 or less, so the int cannot overflow. The range of a port is
  // left to NftPort.
  if (s.empty() || s.size() > 5) return Fail("bad port");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("bad port");
    v = v * 10 + (c - '0');
  }
  return NftPort(v);
}

// A port forward: "<proto> dport { <port> } ... dnat to <addr>:<port>".
struct PortForward {
  std::string proto, public_port, target, target_port;
};

std::optional<PortForward> ParsePortForward(const std::vector<std::string>& w) {
  for (size_t i = 1; i + 3 < w.size(); ++i) {
    if (w[i] != "dport" || w[i + 1] != "{" || w[i + 3] != "}") continue;
    if (w[i - 1] != "tcp" && w[i - 1] != "udp") return std::nullopt;
    auto pub = ParsePort(w[i + 2]);
    if (!pub) return std::nullopt;
    for (size_t j = i + 4; j + 2 < w.size(); ++j) {
      if (w[j] != "dnat" || w[j + 1] != "to") continue;
      const std::string& dest = w[j + 2];
      const size_t colon = dest.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      auto addr = NftIPv4Addr(std::string_view(dest).substr(0, colon));
      auto port = ParsePort(std::string_view(dest).substr(colon + 1));
      if (!addr || !port) return std::nullopt;
      // The ports are printed again from their numbers, so "0080" becomes "80" and the same
      // forward gives the same rule words.
      return PortForward{w[i - 1], std::to_string(*pub), *addr, std::to_string(*port)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The source prefix of "ip saddr <prefix> ... masquerade".
std::optional<std::string> ParseMasqueradeSource(const std::vector<std::string>& w) {
  bool masquerade = false;
  for (const auto& x : w) masquerade = masquerade || x == "masquerade";
  if (!masquerade) return std::nullopt;
  for (size_t i = 0; i + 2 < w.size(); ++i) {
    if (w[i] != "ip" || w[i + 1] != "saddr") continue;
    // Only digits, dots and a slash may pass, which turns away set references such as
    // "@vdev_targets" before the prefix is parsed.
    if (w[i + 2].find_first_not_of("0123456789./") != std::string::npos) return std::nullopt;
    auto prefix = NftIPv4Prefix(w[i + 2]);
    if (!prefix) return std::nullopt;
    return *prefix;
  }
  return std::nullopt;
}

// Takes the first jump whose target is a plain word; one with an unfit target is passed over and
// the search goes on.
std::optional<std::string> ParseJump(const std::vector<std::string>& w) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "jump" && IsWord(w[i + 1])) return w[i + 1];
  }
  return std::nullopt;
}

// Only the DNAT rule decides the returned status. The accept and masquerade rules that go with it
// are attempted afterwards, and a failure there is logged at debug level without undoing the DNAT
// rule.
Status AddPortForward(std::string_view chain, const PortForward& pf, std::string_view mesh_network) {
  bool added = false;
  auto dnat = Ensure("nat", chain, false,
                     {"-p", pf.proto, "--dport", pf.public_port, "-j", "DNAT", "--to-destination",
                      pf.target + ":" + pf.target_port},
                     &added);
  if (!dnat.error) {
    logging::Warnf(kArea, "failed to add iptables DNAT rule: {}\n{}", ErrText(dnat), dnat.result.combined());
    return Fail(dnat.error.error());
  }
  if (added) {
    logging::Infof(kArea, "added port forward: {} port {} -> {}:{}", pf.proto, pf.public_port, pf.target,
                   pf.target_port);
  }
  // FORWARD sees the packet after the destination was rewritten, so this matches the target's
  // address and port, not the public port. Inserting at the top puts it ahead of host rules that
  // might drop the packet.
  auto to = Ensure("filter", "FORWARD", true,
                   {"-d", pf.target, "-p", pf.proto, "--dport", pf.target_port, "-m", "state", "--state",
                    "NEW,ESTABLISHED,RELATED", "-j", "ACCEPT"});
  if (!to.error) {
    logging::Debugf(kArea, "failed to add FORWARD rule for destination: {}\n{}", ErrText(to), to.result.combined());
  }
  // Replies come from the target's port and belong to a known connection, so NEW is left out: the
  // target cannot open connections through this rule. Being inserted later, it ends up above the
  // rule for the other direction when both are new.
  auto from = Ensure("filter", "FORWARD", true,
                     {"-s", pf.target, "-p", pf.proto, "--sport", pf.target_port, "-m", "state", "--state",
                      "ESTABLISHED,RELATED", "-j", "ACCEPT"});
  if (!from.error) {
    logging::Debugf(kArea, "failed to add FORWARD rule for source: {}\n{}", ErrText(from), from.result.combined());
  }
  const auto network = NftPrefixList(mesh_network, "Network");
  for (const auto& net : network) {
    // With this host's address as the source, the target sends its answers back here, where the
    // address translation can be reversed, even if it has no route to the mesh prefix.
    auto masq = Ensure("nat", "POSTROUTING", false,
                       {"-s", net, "-d", pf.target, "-p", pf.proto, "--dport", pf.target_port, "-j", "MASQUERADE"});
    if (!masq.error) {
      logging::Debugf(kArea, "failed to add MASQUERADE rule: {}\n{}", ErrText(masq), masq.result.combined());
    }
  }
  return {};
}

}  // namespace

bool LegacyFirewallInForce(const models::Config& cfg) { return cfg.LegacyFirewall && paths::IsKestrova(); }

// iptables fails the check both when the rule is absent and when the chain is missing or the tool
// cannot run, so false does not prove absence. Ensure then tries the addition, and that attempt
// brings the real error to light.
bool ruleExistsIPTables(std::string_view table, std::string_view chain, const std::vector<std::string>& rule) {
  return Iptables(Concat({"-t", std::string(table), "-C", std::string(chain)}, rule)).error.has_value();
}

void addIPTablesRule(std::string_view table, std::string_view chain, const std::vector<std::string>& rule) {
  logging::Debugf(kArea, "adding iptables rule: {}.{} {}", table, chain, fmt::join(rule, " "));
  auto run = Ensure(table, chain, false, rule);
  if (!run.error) logging::Debugf(kArea, "failed to add rule: {}\n{}", ErrText(run), run.result.combined());
}

void createIPTablesChain(std::string_view table, std::string_view chain) {
  logging::Debugf(kArea, "creating iptables chain: {}.{}", table, chain);
  auto run = Iptables({"-t", std::string(table), "-N", std::string(chain)});
  // -N fails for a chain that exists; here that is the wanted state, so a rebuild passes without a
  // log line. The rules already in the chain are kept.
  if (run.error || Contains(run.result.combined(), "Chain already exists")) return;
  logging::Debugf(kArea, "failed to create chain {}.{}: {}\n{}", table, chain, ErrText(run), run.result.combined());
}

// iptables deletes only a chain that is empty and that no rule refers to, so callers flush it and
// drop the jumps beforehand.
void deleteIPTablesChain(std::string_view table, std::string_view chain) {
  logging::Debugf(kArea, "deleting iptables chain: {}.{}", table, chain);
  auto run = Iptables({"-t", std::string(table), "-X", std::string(chain)});
  if (!run.error) {
    logging::Debugf(kArea, "failed to delete chain {}.{}: {}\n{}", table, chain, ErrText(run), run.result.combined());
  }
}

void flushIPTablesChain(std::string_view table, std::string_view chain) {
  logging::Debugf(kArea, "flushing iptables chain: {}.{}", table, chain);
  auto run = Iptables({"-t", std::string(table), "-F", std::string(chain)});
  if (!run.error) {
    logging::Debugf(kArea, "failed to flush chain {}.{}: {}\n{}", table, chain, ErrText(run), run.result.combined());
  }
}

// Judges the name alone without running iptables, so true means that the name has a counterpart
// here.
bool TableExistsIPTables(std::string_view table) {
  return Contains(table, "nat") || Contains(table, "filter") || Contains(table, "forward");
}

bool ChainExistsIPTables(std::string_view table, std::string_view chain) {
  return Iptables({"-t", Kind(table), "-L", std::string(chain), "-n"}).error.has_value();
}

void CreateChainIPTables(std::string_view table, std::string_view chain, std::string_view /*rule*/) {
  logging::Debugf(kArea, "creating iptables chain: {}.{}", Kind(table), chain);
  createIPTablesChain(Kind(table), chain);
}

Status FlushChainIPTables(std::string_view table, std::string_view chain) {
  logging::Debugf(kArea, "flushing iptables chain: {}.{}", Kind(table), chain);
  // The flush logs its own failure and returns nothing, so the status is a success either way.
  flushIPTablesChain(Kind(table), chain);
  return {};
}

Status DeleteTableIPTables(std::string_view table) {
  logging::Debugf(kArea, "DeleteTable called for iptables: {}", table);
  // These lowercase names are chains apart from the built-in INPUT or POSTROUTING, since iptables
  // tells case apart; the host's own chains are not flushed here. An unknown table name leaves the
  // list empty and nothing happens.
  std::vector<std::string_view> chains;
  if (Contains(table, "nat")) {
    chains = {"forwards", "prerouting", "postrouting", "output"};
  } else if (Contains(table, "filter")) {
    chains = {"input"};
  } else if (Contains(table, "forward")) {
    chains = {"forward"};
  }
  for (auto chain : chains) {
    flushIPTablesChain(Kind(table), chain);
    deleteIPTablesChain(Kind(table), chain);
  }
  return {};
}

// The forms are tried in order and the first that parses is used. Port forwards and masquerades go
// to nat whatever the table name says, because those targets exist only there; a jump goes to the
// table that Kind picks.
Status AddRuleIPTables(std::string_view table, std::string_view chain, std::string_view rule,
                       std::string_view mesh_network) {
  const std::string kind = Kind(table);
  logging::Debugf(kArea, "AddRule for iptables: {}.{}: {}", kind, chain, rule);
  const auto words = Words(rule);
  if (auto pf = ParsePortForward(words)) return AddPortForward(chain, *pf, mesh_network);
  if (auto source = ParseMasqueradeSource(words)) {
    // Only the source prefix is carried over from the text; other conditions in it, such as an
    // oifname, give way to "not out of loopback".
    auto run = Ensure("nat", chain, false, {"-s", *source, "!", "-o", "lo", "-j", "MASQUERADE"});
    if (!run.error) {
      logging::Debugf(kArea, "failed to add iptables MASQUERADE rule: {}\n{}", ErrText(run), run.result.combined());
      return Fail(run.error.error());
    }
    return {};
  }
  if (auto target = ParseJump(words)) {
    auto run = Ensure(kind, chain, false, {"-j", *target});
    if (!run.error) {
      logging::Debugf(kArea, "failed to add iptables jump rule: {}\n{}", ErrText(run), run.result.combined());
      return Fail(run.error.error());
    }
    return {};
  }
  logging::Debugf(kArea, "skipping complex nftables rule in iptables mode: {}", rule);
  return {};
}

Status verifyFirewallSetupIPTables() {
  auto run = Iptables({"-L", "-n"});
  if (!run.error) return Failf("iptables not responsive: {} - {}", ErrText(run), run.result.combined());
  logging::Debug(kArea, "iptables verification passed");
  return {};
}

Status Firewall::SetupFirewallIPTables(bool enable) {
  if (!enable) {
    logging::Debug(kArea, "disabling iptables rules");
    // The kernel keeps a chain that a rule still jumps to: the build's two
    // jumps go first, or the chain would stay.
    for (const char* chain : {"PREROUTING", "OUTPUT"}) {
      // Repeats until the check finds no jump, so duplicates go too. The break on a failed delete
      // keeps a rule that cannot be removed from looping forever.
      while (ruleExistsIPTables("nat", chain, {"-j", "forwards"})) {
        if (!Iptables({"-t", "nat", "-D", chain, "-j", "forwards"}).error) break;
      }
    }
    flushIPTablesChain("nat", "forwards");
    deleteIPTablesChain("nat", "forwards");
    return {};
  }
  logging::Debug(kArea, "entering iptables legacy mode for Kestrova");
  // snap must outlive cfg, which refers into it.
  const std::shared_ptr<const models::Config> snap = ReadConfig();
  const models::Config& cfg = *snap;
  auto uplink_name = DefaultInterface();
  if (!uplink_name) return Fail(Wrap("failed to get default interface", uplink_name.error()));

  const TableInputs in = CollectTableInputs(cfg, options_.tunnel, *uplink_name, ReadPorts());
  std::string lo = hostnet::GetLoopbackInterfaceName().first;
  // The name becomes a word of the iptables commands, so one that does not pass the check is
  // replaced by "lo".
  if (auto name = NftIfaceName(lo)) {
    lo = *name;
  } else {
    lo = "lo";
  }
  const std::string& T = in.tunnel;
  const std::string& U = in.uplink;
  // An empty interface name would make a broken -i or -o argument, so the rules that name an
  // interface depend on these two flags.
  const bool tun = !T.empty();
  const bool up = !U.empty();
  const std::string port = std::to_string(in.public_port);
  logging::Debugf(kArea, "iptables setup: defIf={}, wgIf={}, wgPort={}", U, T, in.public_port);

  (void)EnableForwarding(true);

  // Both helpers append, so on a first build the order of the calls is the order in the chain. On
  // a rebuild the rules found already keep their places.
  const auto input = [](std::vector<std::string> rule) { addIPTablesRule("filter", "INPUT", rule); };
  const auto forward = [](std::vector<std::string> rule) { addIPTablesRule("filter", "FORWARD", rule); };
  const std::vector<std::string> established{"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"};

  logging::Debug(kArea, "setting up INPUT chain rules");
  if (tun) input(Concat({"-i", T}, established));
  if (up) input(Concat({"-i", U}, established));
  input({"-p", "udp", "--dport", port, "-j", "ACCEPT"});
  input({"-p", "tcp", "--dport", std::to_string(kHostAPIPort), "-j", "ACCEPT"});
  if (tun) {
    input({"-i", T, "-p", "udp", "--dport", std::to_string(kTunnelIDPort), "-j", "ACCEPT"});
    input({"-i", T, "-p", "icmp", "--icmp-type", "echo-request", "-j", "ACCEPT"});
    input({"-i", T, "-j", "ACCEPT"});
  }
  logging::Debug(kArea, "adding Kestrova specific INPUT rules");
  input({"-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  input({"-p", "tcp", "--dport", "88", "-j", "ACCEPT"});

  logging::Debug(kArea, "setting up FORWARD chain rules");
  forward(established);
  if (tun && up) {
    forward({"-i", T, "-o", U, "-j", "ACCEPT"});
    for (const auto& net : in.network) forward({"-i", U, "-o", T, "-d", net, "-j", "ACCEPT"});
    // The rules above already admit new connections from the uplink to the mesh prefixes. For
    // other destinations behind the tunnel, a relay host lets in only traffic of known
    // connections, and any other node lets in everything.
    if (in.relay_host) {
      forward(Concat({"-i", U, "-o", T}, established));
    } else {
      forward({"-i", U, "-o", T, "-j", "ACCEPT"});
    }
  }

  if (tun) {
    logging::Debug(kArea, "inserting Kestrova WireGuard forward rule at beginning of chain");
    // Inserted at position 1, so host rules that were in FORWARD before cannot drop tunnel traffic
    // first. If the rule is already further down, it is not moved.
    auto run = Ensure("filter", "FORWARD", true, {"-i", T, "-j", "ACCEPT"});
    if (!run.error) {
      logging::Debugf(kArea, "failed to insert WireGuard forward rule: {}\n{}", ErrText(run), run.result.combined());
    }
  }

  logging::Debug(kArea, "setting up NAT table for Kestrova");
  logging::Debug(kArea, "adding INPUT rule for DNAT traffic");
  // Matches connections whose destination was rewritten by a DNAT rule, whichever port they arrive
  // at.
  if (tun) input({"-i", T, "-m", "conntrack", "--ctstate", "DNAT", "-j", "ACCEPT"});
  // The chain has to exist before the jumps, as iptables refuses a jump to an unknown target.
  // Packets made on this host skip PREROUTING, hence the second jump in OUTPUT.
  createIPTablesChain("nat", "forwards");
  for (const char* chain : {"PREROUTING", "OUTPUT"}) addIPTablesRule("nat", chain, {"-j", "forwards"});

  // A relay host rewrites only sources inside the mesh prefixes; any other node rewrites whatever
  // leaves by an interface other than loopback.
  if (in.relay_host) {
    logging::Debug(kArea, "setting up relay host masquerade rule (WireGuard only)");
    for (const auto& net : in.network) addIPTablesRule("nat", "POSTROUTING", {"-s", net, "!", "-o", lo, "-j", "MASQUERADE"});
  } else {
    logging::Debug(kArea, "setting up general masquerade rule for gateway functionality");
    addIPTablesRule("nat", "POSTROUTING", {"!", "-o", lo, "-j", "MASQUERADE"});
  }
  logging::Debug(kArea, "iptables setup complete");
  return {};
}

}  // namespace palvenor::firewall
