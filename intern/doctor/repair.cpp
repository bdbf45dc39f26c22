/*
 * Turns the findings of the firewall checks into firewalld, ufw, nft and iptables commands and
 * returns report lines for them. RepairForeignFirewalls drives the rest: it validates the port and
 * interface, then deals with firewalld, inbound blocks, port exceptions left from earlier and, if
 * asked, forwarding blocks. The nft and iptables steps look for their rule before inserting it. A
 * failed command ends up in its report line and later steps still run. What was opened in
 * firewalld lives in the caller's FirewalldMemory, under its mutex; old ufw and nft port rules are
 * found again by their comment.
 */
#include "intern/doctor/repair.h"
#include "intern/doctor/text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/paths/paths.h"
#include "intern/doctor/deps.h"
#include "intern/firewall/nft_values.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostargs.h"

namespace palvenor::doctor {
namespace {

constexpr std::string_view kArea = "firewall";

// Group 1 is the rule number, group 2 the port: "[ 3] 41641/udp ALLOW IN Anywhere # palvenor"
// gives 3 and 41641. A rule for an interface has no port there and does not match.
const std::regex& UFWRulePattern() {
  static const std::regex re(R"(^\[\s*(\d+)\]\s+(\d+)/udp\b.*#\s*palvenor\b)");
  return re;
}
const std::regex& TablePattern() {
  static const std::regex re(R"(^table (\S+) (\S+) )");
  return re;
}
const std::regex& ChainPattern() {
  static const std::regex re(R"(^chain (\S+) )");
  return re;
}
// Group 1 is the port, group 2 the handle needed for deletion. nft prints handles only with -a, so
// a listing made without it never matches.
const std::regex& PortExceptionPattern() {
  static const std::regex re(R"(udp dport (\d+) accept comment "palvenor" # handle (\d+))");
  return re;
}

// A run whose failure carries the tool's trimmed output: "%v: %s".
Status RunReporting(std::vector<std::string> argv) {
  auto run = hostnet::RunTool(std::move(argv));
  // A Status is true on success, so this is the good path; the tool's output is used only for a
  // failure.
  if (run.error) return {};
  return Failf("{}: {}", run.error.error().text(), paths::TrimSpace(run.result.combined()));
}

Status fwcmdRun(std::vector<std::string> args) {
  args.insert(args.begin(), "firewall-cmd");
  return RunReporting(std::move(args));
}

// A listing line with quotes dropped and runs of blanks made one blank.
std::string Normalise(std::string_view line) {
  std::string out;
  bool blank = false;
  for (char c : paths::TrimSpace(line)) {
    if (c == '"') continue;
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows, so a run gives one blank and none
    // can end the line.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string Inbound(std::string_view firewall, std::string_view what) {
  return fmt::format(
      "{} was blocking connections from other Palvenor devices; added an exception for Palvenor ({})", firewall,
      what);
}

std::string Forward(std::string_view firewall, std::string_view what) {
  return fmt::format(
      "{} was blocking Virtual Devices and routes through this computer; added an exception for the Palvenor tunnel "
      "({})",
      firewall, what);
}

constexpr std::string_view kUFWName = "The ufw firewall";
constexpr std::string_view kHostName = "This computer's firewall";
constexpr std::string_view kDockerName = "Docker's firewall";

}  // namespace

void repairFirewalld(const Firewalld& fd, int port, std::string_view iface, FirewalldMemory& memory,
                     const ReportFn& report) {
  if (!fd.Trusted) {
    const std::string change = fmt::format("--change-interface={}", iface);
    Status st = fwcmdRun({"--zone=trusted", change});
    // The permanent change is tried only after the runtime one worked, so the single report
    // carries the first error.
    if (st) st = fwcmdRun({"--permanent", "--zone=trusted", change});
    report(fmt::format("firewalld was blocking Palvenor traffic on the tunnel; moved it to the trusted zone "
                       "(firewall-cmd --zone=trusted --change-interface={})",
                       iface),
           st);
  }
  if (port == 0 || fd.PortOK) return;
  // Held across the commands as well as the fields, so two repairs sharing this memory cannot mix
  // their closing and opening of ports.
  std::lock_guard lock(memory.mu);
  // Only a port recorded by an earlier success is closed, and in the zone it was opened in, which
  // may differ from fd.PortZone. The result is ignored: failing to close the old port must not
  // stop the new one from opening.
  if (memory.port != 0 && memory.port != port) {
    (void)fwcmdRun({"--zone=" + memory.zone, fmt::format("--remove-port={}/udp", memory.port)});
  }
  Status st = fwcmdRun({"--zone=" + fd.PortZone, fmt::format("--add-port={}/udp", port)});
  // Recorded only on success, so a port that firewalld refused is never taken for one opened here.
  if (st) {
    memory.zone = fd.PortZone;
    memory.port = port;
  }
  report(fmt::format("firewalld was blocking connections from other Palvenor devices; opened the Palvenor port "
                     "(firewall-cmd --zone={} --add-port={}/udp, until the next reload)",
                     fd.PortZone, port),
         st);
}

Status ufw(std::vector<std::string> args) {
  args.insert(args.begin(), "ufw");
  return RunReporting(std::move(args));
}

Status nftInsert(std::string_view family, std::string_view table, std::string_view chain,
                 const std::vector<std::string>& rule) {
  // The three names become words of an nft command, so anything but a known family and plain names
  // is refused before nft runs.
  if (!NftFamily(family) || !NftPlainName(table) || !NftPlainName(chain)) {
    return Failf("unusual nft chain name {:?} {:?} {:?}", family, table, chain);
  }
  const std::string nft = nftPath();
  // The chain may hold the exception already (a repair that ran before the
  // chain was read, or one the diagnosis cannot see): then nothing is added.
  const std::string wanted = fmt::format("{} comment {}", fmt::join(rule, " "), kExceptionComment);
  auto listing = hostnet::RunTool({nft, "list", "chain", std::string(family), std::string(table), std::string(chain)});
  // If the chain cannot be listed, the insert is still tried and its own error is what gets
  // reported.
  if (listing.error) {
    for (auto line : Lines(listing.result.out)) {
      if (Normalise(line) == wanted) return {};
    }
  }
  // insert puts the rule at the head of the chain, ahead of the drops already there; add would put
  // it after them.
  std::vector<std::string> argv{nft, "insert", "rule", std::string(family), std::string(table), std::string(chain)};
  argv.insert(argv.end(), rule.begin(), rule.end());
  argv.emplace_back("comment");
  // The quotes are part of the argument, since nft parses the words itself and expects a quoted
  // string here.
  argv.push_back(fmt::format("\"{}\"", kExceptionComment));
  return RunReporting(std::move(argv));
}

Status iptablesEnsure(std::string_view tool, std::string_view chain, std::string_view iface, const ForwardBlock& b) {
  std::vector<std::vector<std::string>> rules;
  const std::string i(iface);
  // Replies are matched by connection state, so this rule lets answers out to the tunnel without
  // admitting new connections towards it.
  if (!b.ReplyOK) rules.push_back({"-o", i, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED"});
  if (!b.InOK) rules.push_back({"-i", i});
  for (auto& r : rules) {
    for (const char* w : {"-m", "comment", "--comment", "palvenor", "-j", "ACCEPT"}) r.emplace_back(w);
    // -C succeeds only if an identical rule exists, so check and insert must use the same words.
    // -w 5 waits up to five seconds for the xtables lock.
    std::vector<std::string> check{std::string(tool), "-w", "5", "-C", std::string(chain)};
    check.insert(check.end(), r.begin(), r.end());
    if (hostnet::RunTool(std::move(check)).error) continue;  // present already
    std::vector<std::string> insert{std::string(tool), "-w", "5", "-I", std::string(chain)};
    insert.insert(insert.end(), r.begin(), r.end());
    // The first failed insert ends the loop; a rule after it is not tried in this call.
    if (auto st = RunReporting(std::move(insert)); !st) return st;
  }
  return {};
}

std::vector<int> staleUFWRules(std::string_view status, int port) {
  const std::string current = std::to_string(port);
  std::vector<int> out;
  for (auto raw : Lines(status)) {
    // The match results point into this string, so it has to stay a named variable while m is in
    // use.
    const std::string line = paths::TrimSpace(raw);
    std::smatch m;
    if (!std::regex_search(line, m, UFWRulePattern())) continue;
    if (m[2].str() == current) continue;
    int n = 0;
    const std::string num = m[1].str();
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // A number too large for int, or not fully read, is skipped rather than passed on to a delete.
    if (ec == std::errc() && end == num.data() + num.size()) out.push_back(n);
  }
  return out;
}

std::vector<nftRuleRef> staleNftRules(std::string_view listing, int port) {
  const std::string current = std::to_string(port);
  std::vector<nftRuleRef> out;
  // Carried from line to line: a rule line names neither its table nor its chain, so it belongs to
  // the last ones seen above it.
  std::string family, table, chain;
  for (auto raw : Lines(listing)) {
    const std::string line = paths::TrimSpace(raw);
    std::smatch m;
    if (std::regex_search(line, m, TablePattern())) {
      family = m[1].str();
      table = m[2].str();
    } else if (std::regex_search(line, m, ChainPattern())) {
      chain = m[1].str();
    } else if (std::regex_search(line, m, PortExceptionPattern()) && m[1].str() != current) {
      out.push_back({family, table, chain, m[2].str()});
    }
  }
  return out;
}

std::vector<std::string> removeStalePortRules(int port) {
  std::vector<std::string> lines;
  // ufw renumbers its rules after each deletion: the list is read again
  // before each one and the highest stale number goes first, each below the
  // one tried before, so every rule is tried once.
  int below = INT_MAX;
  for (;;) {
    auto status = hostnet::RunTool({"ufw", "status", "numbered"});
    if (!status.error) break;
    std::vector<int> stale = staleUFWRules(status.result.out, port);
    // Ensures the loop ends even if a delete fails. With stale rules 3 and 7, 7 goes first; should
    // it remain, the next round drops it from the list and takes 3.
    std::erase_if(stale, [below](int n) { return n >= below; });
    if (stale.empty()) break;
    const int n = *std::max_element(stale.begin(), stale.end());
    below = n;
    Status st = ufw({"--force", "delete", std::to_string(n)});
    lines.push_back(fmt::format("removed an old Palvenor exception for a port no longer in use (ufw delete {}, err={})",
                                n, st ? std::string("<nil>") : st.error().text()));
  }
  const std::string nft = nftPath();
  // One listing is enough here, because nft handles, unlike ufw numbers, do not shift when another
  // rule is deleted.
  auto listing = hostnet::RunTool({nft, "-a", "list", "ruleset"});
  if (listing.error) {
    for (const auto& r : staleNftRules(listing.result.out, port)) {
      if (!NftFamily(r.family) || !NftPlainName(r.table) || !NftPlainName(r.chain)) continue;
      Status st = RunReporting({nft, "delete", "rule", r.family, r.table, r.chain, "handle", r.handle});
      lines.push_back(fmt::format(
          "removed an old Palvenor exception for a port no longer in use (nft {} {} {} handle {}, err={})", r.family,
          r.table, r.chain, r.handle, st ? std::string("<nil>") : st.error().text()));
    }
  }
  return lines;
}

std::vector<std::string> RepairForeignFirewalls(int port, std::string_view iface_in, bool forwarding,
                                                FirewalldMemory& firewalld) {
  std::vector<std::string> lines;
  // Both values become words of other tools' commands.
  auto iface_ok = firewall::NftIfaceName(iface_in);
  if (!iface_ok) {
    logging::Warnf(kArea, "not checking other firewalls: tunnel interface: {}", iface_ok.error());
    return lines;
  }
  // 0 passes the check and means no port: the port steps below are then skipped, the interface
  // ones are not.
  if (port < 0 || port > 65535) {
    logging::Warnf(kArea, "not checking other firewalls: port {} out of range", port);
    return lines;
  }
  const std::string iface = *iface_ok;
  // The message is worded as if the repair had worked, so a failure puts "could not fix" in front
  // and the error behind.
  const auto report = [&lines](const std::string& message, const Status& st) {
    if (st) {
      lines.push_back(message);
    } else {
      lines.push_back(fmt::format("could not fix: {}: {}", message, st.error().text()));
    }
  };

  if (auto fd = CheckFirewalld(port, iface); fd && fd->Running) {
    repairFirewalld(fd->Finding, port, iface, firewalld, report);
  }

  if (auto blocks = CheckInboundFirewall(port, iface)) {
    // Several blocks can belong to ufw, but its commands name no chain, so the first such block
    // settles them all.
    bool ufw_done = false;
    for (const auto& b : *blocks) {
      if (b.UFW) {
        if (ufw_done) continue;
        ufw_done = true;
        if (port != 0 && !b.PortOK) {
          report(Inbound(kUFWName, fmt::format("ufw allow {}/udp", port)),
                 ufw({"allow", fmt::format("{}/udp", port), "comment", std::string(kExceptionComment)}));
        }
        if (!b.IfaceOK) {
          report(Inbound(kUFWName, "ufw allow in on " + iface),
                 ufw({"allow", "in", "on", iface, "comment", std::string(kExceptionComment)}));
        }
        continue;
      }
      if (port != 0 && !b.PortOK) {
        report(Inbound(kHostName, fmt::format("nft {} {} {}: accept udp {}", b.Family, b.Table, b.Chain, port)),
               nftInsert(b.Family, b.Table, b.Chain, {"udp", "dport", std::to_string(port), "accept"}));
      }
      if (!b.IfaceOK) {
        report(Inbound(kHostName, fmt::format("nft {} {} {}: accept iif {}", b.Family, b.Table, b.Chain, iface)),
               nftInsert(b.Family, b.Table, b.Chain, {"iifname", iface, "accept"}));
      }
    }
  }

  // Runs after the current port's exception was tried. Port 0 must not get in: no rule carries it,
  // so each marked port rule would count as stale.
  if (port != 0) {
    for (auto& l : removeStalePortRules(port)) lines.push_back(std::move(l));
  }

  if (!forwarding) return lines;
  if (auto blocks = CheckForwardFirewall(iface)) {
    bool ufw_done = false;
    for (const auto& b : *blocks) {
      if (b.UFW) {
        if (ufw_done) continue;
        ufw_done = true;
        if (!b.InOK) {
          report(Forward(kUFWName, "ufw route allow in on " + iface),
                 ufw({"route", "allow", "in", "on", iface, "comment", std::string(kExceptionComment)}));
        }
        if (!b.ReplyOK) {
          report(Forward(kUFWName, "ufw route allow out on " + iface),
                 ufw({"route", "allow", "out", "on", iface, "comment", std::string(kExceptionComment)}));
        }
      } else if (b.Legacy) {
        // Legacy iptables rules live apart from the nf_tables ruleset, so nft cannot change them
        // and the legacy tool is needed.
        report(Forward(kHostName, "iptables-legacy FORWARD: accept " + iface),
               iptablesEnsure("iptables-legacy", "FORWARD", iface, b));
      } else if (b.Docker) {
        // Docker keeps DOCKER-USER for the administrator's rules and passes forwarded packets
        // through it before its own chains.
        report(Forward(kDockerName, "iptables DOCKER-USER: accept " + iface),
               iptablesEnsure("iptables", "DOCKER-USER", iface, b));
      } else {
        if (!b.InOK) {
          report(Forward(kHostName, fmt::format("nft {} {} {}: accept iif {}", b.Family, b.Table, b.Chain, iface)),
                 nftInsert(b.Family, b.Table, b.Chain, {"iifname", iface, "accept"}));
        }
        if (!b.ReplyOK) {
          report(Forward(kHostName, fmt::format("nft {} {} {}: accept replies to {}", b.Family, b.Table, b.Chain, iface)),
                 nftInsert(b.Family, b.Table, b.Chain, {"oifname", iface, "ct", "state", "established,related", "accept"}));
        }
      }
    }
  }
  return lines;
}

}  // namespace palvenor::doctor
