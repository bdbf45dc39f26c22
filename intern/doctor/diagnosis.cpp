/*
 * Finds the firewall rules that would stop the tunnel, from three sources: firewalld through
 * firewall-cmd, nftables through nft, and iptables-legacy when it is installed. For nftables the
 * JSON listing picks the base chains that drop by default, and the plain listing of each table is
 * then searched for rules that accept the traffic. The text functions work only on their
 * arguments, while the three Check functions run the tools and combine the answers. A finding is
 * reported only when something is missing, so an empty list means that no block was found. A
 * Status tests true on success, so !error marks a failed run.
 */
#include "intern/doctor/diagnosis.h"
#include "intern/common/strings.h"
#include "intern/doctor/text.h"

#include <charconv>
#include <set>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "intern/paths/paths.h"
#include "intern/doctor/deps.h"
#include "intern/hostnet/hostargs.h"
#include "intern/system/runner.h"

namespace palvenor::doctor {
namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The results are views into s, so the text must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be a number that fits an int. On false, out may already hold the leading
// digits, as with "12x", so a caller must not use it then.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// `word` occurs in `line` with no word character on either side.
bool HasWholeWord(std::string_view line, std::string_view word) {
  // Goes on one character after a failed match, because a whole word may follow later in the line:
  // 518200 is passed over and a later 51820 still found.
  for (size_t pos = line.find(word); pos != std::string_view::npos; pos = line.find(word, pos + 1)) {
    const bool left = pos == 0 || !IsWordChar(line[pos - 1]);
    const size_t end = pos + word.size();
    const bool right = end == line.size() || !IsWordChar(line[end]);
    if (left && right) return true;
  }
  return false;
}

// A tool's standard output and its error (none on a clean exit).
struct Out {
  std::string text;
  Status error;
};

Out Run(std::vector<std::string> argv) {
  auto run = hostnet::RunTool(std::move(argv));
  return {std::move(run.result.out), std::move(run.error)};
}

// firewall-cmd with these arguments: the trimmed output and the error.
Out fwcmd(std::vector<std::string> args) {
  args.insert(args.begin(), "firewall-cmd");
  Out out = Run(std::move(args));
  out.text = std::string(Trim(out.text));
  return out;
}

// Falls back to the default zone when there is no interface, the query fails or it prints nothing.
// firewalld itself treats an interface bound to no zone that way.
std::string zoneOf(std::string_view iface, const std::string& default_zone) {
  if (iface.empty()) return default_zone;
  Out out = fwcmd({fmt::format("--get-zone-of-interface={}", iface)});
  if (out.error && !out.text.empty()) return out.text;
  return default_zone;
}

bool zoneAdmitsUDP(const std::string& zone, int port) {
  Out target = fwcmd({"--zone=" + zone, "--get-target"});
  std::string upper = target.text;
  // The cast matters: toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A zone with target ACCEPT lets in what no rule handles, so its port list need not name the
  // port.
  if (upper == "ACCEPT") return true;
  Out ports = fwcmd({"--zone=" + zone, "--list-ports"});
  if (!ports.error) return false;
  return portsCover(ports.text, port);
}

std::string defaultRouteIface() {
  Out out = Run({"ip", "-4", "route", "show", "default"});
  if (!out.error) return {};
  auto words = Words(out.text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") return std::string(words[i + 1]);
  }
  return {};
}

// The chains of the ruleset with this hook and a drop policy, other than
// ip6 and the agent's own, in listing order.
Result<std::vector<RulesetChain>> DroppingChains(std::string_view hook) {
  auto run = hostnet::RunTool({nftPath(), "-j", "list", "ruleset"});
  if (!run.error) return Fail(Wrap("nft -j list ruleset", run.error.error()));
  auto chains = ParseRulesetChains(run.result.out);
  if (!chains) return Fail(chains.error());
  std::vector<RulesetChain> out;
  for (auto& c : *chains) {
    // Regular chains have no hook or policy and come out of the parser with empty texts, so only
    // base chains can pass this test.
    if (c.hook != hook || c.policy != "drop" || c.family == "ip6" || c.table.starts_with("palvenor_")) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// The plain-text listing of a table; whatever nft printed, even on failure.
// A table whose name cannot be passed safely reads as empty.
std::string ListTable(const RulesetChain& c) {
  // The names come from the ruleset and go into a command line. An empty listing holds no accept
  // rule, so the chain is then reported as blocking rather than passed over.
  if (!NftFamily(c.family) || !NftPlainName(c.table)) return {};
  return hostnet::RunTool({nftPath(), "list", "table", c.family, c.table}).result.out;
}

}  // namespace

bool NftFamily(std::string_view f) {
  return f == "ip" || f == "ip6" || f == "inet" || f == "arp" || f == "bridge" || f == "netdev";
}

// A leading dash is refused because nft could read the name as an option.
bool NftPlainName(std::string_view n) {
  if (n.empty() || n.size() > 256 || n.front() == '-') return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Names one reason for each false flag. With both flags true nothing follows the colon, so the
// text is meant for a real finding.
std::string Firewalld::String() const {
  std::vector<std::string> reasons;
  if (!Trusted) reasons.push_back(fmt::format("the wg interface is in zone {}, not trusted", IfaceZone));
  if (!PortOK) reasons.push_back(fmt::format("zone {} does not open the udp port", PortZone));
  return fmt::format("firewalld: {}", fmt::join(reasons, "; "));
}

// Gives, for example, "inet filter input: policy drop, no accept for udp port or wg interface".
std::string InputBlock::String() const {
  std::string label = fmt::format("{} {} {}", Family, Table, Chain);
  if (UFW) label += " (ufw)";
  std::vector<std::string_view> reasons;
  if (!PortOK) reasons.push_back("udp port");
  if (!IfaceOK) reasons.push_back("wg interface");
  return fmt::format("{}: policy drop, no accept for {}", label, fmt::join(reasons, " or "));
}

std::string ForwardBlock::String() const {
  // iptables-legacy has no nft family, so the tool's name takes that place in the label.
  std::string label =
      Legacy ? fmt::format("iptables-legacy {} {}", Table, Chain) : fmt::format("{} {} {}", Family, Table, Chain);
  // When both marks are set, ufw is the one shown.
  if (UFW) {
    label += " (ufw)";
  } else if (Docker) {
    label += " (Docker)";
  }
  std::vector<std::string_view> reasons;
  if (!InOK) reasons.push_back("traffic from the wg interface");
  if (!ReplyOK) reasons.push_back("replies to it");
  return fmt::format("{}: policy drop, no accept for {}", label, fmt::join(reasons, " or "));
}

// Expects the list under "nftables", where each item is an object with one key for its kind, and
// keeps the "chain" items. Malformed JSON or a missing list is an error, while items of another
// shape are skipped.
Result<std::vector<RulesetChain>> ParseRulesetChains(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    return Fail(Wrap("parse nft json", Error(e.what())));
  }
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
    return Fail(Wrap("parse nft json", Error("no nftables list")));
  }
  // A missing or non-string field reads as empty, so a chain without a hook or policy needs no
  // special case.
  const auto text = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<RulesetChain> out;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    auto it = item.find("chain");
    if (it == item.end() || !it->is_object()) continue;
    out.push_back({text(*it, "family"), text(*it, "table"), text(*it, "name"), text(*it, "hook"), text(*it, "policy")});
  }
  return out;
}

// The list is that of firewall-cmd, such as "443/tcp 60000-61000/udp". Port 60500 is covered by
// the second item; the first is passed over for its protocol.
bool portsCover(std::string_view list, int port) {
  for (auto item : Words(list)) {
    const size_t slash = item.find('/');
    if (slash == std::string_view::npos || item.substr(slash + 1) != "udp") continue;
    const std::string_view range = item.substr(0, slash);
    const size_t dash = range.find('-');
    int low = 0;
    if (!ParseInt(range.substr(0, dash), low)) continue;
    // A single port is a range of one.
    int high = low;
    // The failed parse may have left part of a number in high. Setting it to 0 makes a broken
    // range cover no port above 0.
    if (dash != std::string_view::npos && !ParseInt(range.substr(dash + 1), high)) high = 0;
    if (low <= port && port <= high) return true;
  }
  return false;
}

// Collects the lines a packet could meet from the given chain on, following jumps and gotos.
// Accept rules often sit in a chain the base chain jumps to, and those in unreachable chains must
// not count. A chain that is not in the listing gives an empty text.
std::string reachableText(std::string_view table_text, std::string_view chain) {
  std::map<std::string, std::vector<std::string>, std::less<>> chains;
  std::vector<std::string>* open = nullptr;
  for (auto raw : Lines(table_text)) {
    const std::string_view line = Trim(raw);
    if (line.starts_with("chain ") && line.ends_with("{")) {
      // Cuts the 6 characters of "chain " and the closing brace: "chain input {" has 13
      // characters, so 6 remain, "input ", which Trim shortens to the name.
      const auto name = Trim(line.substr(6, line.size() - 7));
      open = &chains[std::string(name)];
      continue;
    }
    if (line == "}") {
      open = nullptr;
      continue;
    }
    // Lines outside a chain, such as the table header or a set, are dropped.
    if (open != nullptr) open->emplace_back(line);
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> visited;
  // Depth-first with an explicit stack, so that a long run of jumps cannot
  // exhaust the thread's stack: each frame reads its chain's lines and,
  // after each line, the chains that line jumps or goes to, in order.
  struct Frame {
    const std::vector<std::string>* lines;
    size_t next = 0;
    std::vector<std::string> targets;  // of the line read last
    size_t next_target = 0;
  };
  std::vector<Frame> stack;
  const auto visit = [&](std::string_view name) {
    // Each chain is entered once, so chains that jump to each other end the walk and no line
    // appears twice.
    if (visited.contains(name)) return;
    visited.emplace(name);
    auto it = chains.find(name);
    // The frame points into the map, whose elements stay in place and are no longer changed by
    // now.
    if (it != chains.end()) stack.push_back(Frame{.lines = &it->second});
  };
  visit(chain);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Pending targets come before the next line, so the rules of a called chain follow directly
    // after the line that calls it.
    if (f.next_target < f.targets.size()) {
      const std::string target = f.targets[f.next_target++];
      visit(target);  // may grow the stack: f is not used after this
      continue;
    }
    if (f.next >= f.lines->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& line = (*f.lines)[f.next++];
    out.push_back(line);
    f.targets.clear();
    f.next_target = 0;
    auto words = Words(line);
    // Stops one word early, since a jump needs a name after it.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "jump" || words[i] == "goto") f.targets.emplace_back(words[i + 1]);
    }
  }
  return fmt::format("{}", fmt::join(out, "\n"));
}

// Port, dport and accept must stand on the same line, as in "udp dport 51820 accept". The
// whole-word test keeps 51820 from matching inside 518200.
bool acceptsPort(std::string_view text, int port) {
  const std::string p = std::to_string(port);
  for (auto line : Lines(text)) {
    if (Contains(line, "dport") && Contains(line, "accept") && HasWholeWord(line, p)) return true;
  }
  return false;
}

bool acceptsIface(std::string_view text, std::string_view iface) {
  // nft prints interface names in quotes, and with the quotes wg0 does not match "wg01".
  const std::string quoted = fmt::format("\"{}\"", iface);
  for (auto line : Lines(text)) {
    if (Contains(line, quoted) && Contains(line, "accept")) return true;
  }
  return false;
}

// Asks for the direction word directly before the quoted name, so iifname "wg0" counts, while
// iifname != "wg0" does not.
bool acceptsIfaceDir(std::string_view text, std::string_view dir, std::string_view iface) {
  const std::string match = fmt::format("{} \"{}\"", dir, iface);
  for (auto line : Lines(text)) {
    if (Contains(line, match) && Contains(line, "accept")) return true;
  }
  return false;
}

// Looks for a rule that lets replies through on every path. One that names an interface covers
// only that interface, so it does not count here.
bool acceptsAnyEstablished(std::string_view text) {
  for (auto line : Lines(text)) {
    if (Contains(line, "established") && Contains(line, "accept") && !Contains(line, "iifname") &&
        !Contains(line, "oifname")) {
      return true;
    }
  }
  return false;
}

bool isUFW(std::string_view table_text) {
  return Contains(table_text, "chain ufw-") || Contains(table_text, "chain ufw6-");
}

// Reads the output of iptables-legacy -S. True means a block was found and written to out; with
// another policy, or when both directions are accepted, it returns false and leaves out untouched.
bool analyzeLegacyForward(std::string_view rules, std::string_view iface, ForwardBlock& out) {
  if (!Contains(rules, "-P FORWARD DROP")) return false;
  ForwardBlock b;
  b.Table = "filter";
  b.Chain = "FORWARD";
  b.Legacy = true;
  b.Docker = Contains(rules, "-N DOCKER-USER");
  b.UFW = Contains(rules, "-N ufw-");
  // The space after the name keeps wg0 from matching a rule for wg01.
  const std::string in = fmt::format("-i {} ", iface);
  const std::string outdir = fmt::format("-o {} ", iface);
  for (auto line : Lines(rules)) {
    if (!Contains(line, "-j ACCEPT")) continue;
    if (Contains(line, in)) {
      b.InOK = true;
    } else if (Contains(line, outdir)) {
      b.ReplyOK = true;
    } else if (Contains(line, "ESTABLISHED") && !Contains(line, " -i ") && !Contains(line, " -o ")) {
      b.ReplyOK = true;
    }
  }
  if (b.InOK && b.ReplyOK) return false;
  out = std::move(b);
  return true;
}

// Looks at two zones: the one of the wg interface, which should be trusted, and the one of the
// default route's interface, where the tunnel's own UDP packets arrive. They can differ.
Result<FirewalldCheck> CheckFirewalld(int port, std::string_view iface) {
  Out state = fwcmd({"--state"});
  // A host without firewalld lands here too, since the command then fails; that is a normal
  // answer, not an error.
  if (!state.error || state.text != "running") return FirewalldCheck{};
  Out def = fwcmd({"--get-default-zone"});
  if (!def.error) return Fail(Wrap("firewall-cmd --get-default-zone", def.error.error()));
  FirewalldCheck check;
  check.Running = true;
  Firewalld& f = check.Finding;
  f.IfaceZone = zoneOf(iface, def.text);
  f.Trusted = f.IfaceZone == "trusted";
  f.PortZone = zoneOf(defaultRouteIface(), def.text);
  // Port 0 means there is no port to check, so no zone query is made for it.
  f.PortOK = port == 0 || zoneAdmitsUDP(f.PortZone, port);
  return check;
}

Result<std::vector<InputBlock>> CheckInboundFirewall(int port, std::string_view iface) {
  auto chains = DroppingChains("input");
  if (!chains) return Fail(chains.error());
  std::vector<InputBlock> out;
  // In nftables an accept in one base chain does not stop another one on the same hook from
  // dropping the packet, so each chain has to admit the traffic by itself.
  for (const auto& c : *chains) {
    const std::string table = ListTable(c);
    const std::string text = reachableText(table, c.name);
    InputBlock b{.Family = c.family, .Table = c.table, .Chain = c.name};
    b.PortOK = port == 0 || acceptsPort(text, port);
    b.IfaceOK = acceptsIface(text, iface);
    // ufw is looked for in the whole table, not just in the reachable lines.
    b.UFW = isUFW(table);
    if (!b.PortOK || !b.IfaceOK) out.push_back(std::move(b));
  }
  return out;
}

// Forwarding needs both directions: packets coming in from the wg interface, and the replies going
// back out to it. Replies may be let through by a rule for that interface or by a general
// established rule.
Result<std::vector<ForwardBlock>> CheckForwardFirewall(std::string_view iface) {
  auto chains = DroppingChains("forward");
  if (!chains) return Fail(chains.error());
  std::vector<ForwardBlock> out;
  for (const auto& c : *chains) {
    const std::string table = ListTable(c);
    const std::string text = reachableText(table, c.name);
    ForwardBlock b{.Family = c.family, .Table = c.table, .Chain = c.name};
    b.InOK = acceptsIfaceDir(text, "iifname", iface);
    b.ReplyOK = acceptsIfaceDir(text, "oifname", iface) || acceptsAnyEstablished(text);
    b.Docker = Contains(table, "chain DOCKER-USER");
    b.UFW = isUFW(table);
    if (!b.InOK || !b.ReplyOK) out.push_back(std::move(b));
  }
  // Rules of iptables-legacy live outside nftables and do not show in the nft ruleset, so they are
  // read separately. If that run fails, the nftables findings are still returned.
  if (system::LookPath("iptables-legacy")) {
    auto run = hostnet::RunTool({"iptables-legacy", "-S"});
    ForwardBlock legacy;
    if (run.error && analyzeLegacyForward(run.result.out, iface, legacy)) out.push_back(std::move(legacy));
  }
  return out;
}

}  // namespace palvenor::doctor
