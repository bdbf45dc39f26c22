// `accesscontrol` (`acl`): every verb works on the effective per-peer state
// (the stored list expanded over the account's peers), changes it and sends
// the resulting per-peer list to the daemon, which compacts and stores it.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "intern/client/methods.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/accessctl/accessctl.h"
#include "intern/common/strings.h"
#include "intern/proxyowner/proxy_endpoints.h"

namespace palvenor::handlers {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using Effective = std::map<std::string, models::ACLEntry>;

// Splits at every comma and trims each piece, keeping empty ones: "a, ,b" gives "a", "" and "b",
// and an empty text gives one empty piece. The callers skip empty pieces themselves, so a trailing
// comma does no harm.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(Trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Gives an empty list when the configuration has no Peers, so callers can loop without a check.
// The result refers into cfg, so cfg must outlive it; the static kNone gives the empty case
// something lasting to refer to.
const std::vector<models::Peer>& PeersOf(const models::Config& cfg) {
  static const std::vector<models::Peer> kNone;
  return cfg.Wireguard.Peers ? *cfg.Wireguard.Peers : kNone;
}

// The flags a command names. The defaults stand for a command without a scope word; ParseScope
// clears them before it reads one. ApplyVerb unpacks the members by position, so device has to
// stay first.
struct Scope {
  bool device = true;
  bool network = true;
};

// A missing or blank word means both flags. Otherwise the items of the lower-cased word add up
// from nothing: "Device,network" gives {true, true} and "device" gives {true, false}. One unknown
// item fails the whole word.
Result<Scope> ParseScope(const Words& words) {
  if (words.empty() || Trim(words[0]).empty()) return Scope{};
  Scope s{false, false};
  for (const auto& item : SplitComma(Lower(Trim(words[0])))) {
    if (item.empty()) continue;
    if (item == "both") {
      s = {true, true};
    } else if (item == "device") {
      s.device = true;
    } else if (item == "network") {
      s.network = true;
    } else {
      return Failf("unknown scope {} (expected device, network, both, or device,network)", proxyowner::QuoteText(item));
    }
  }
  if (!s.device && !s.network) return Fail("scope must include device or network");
  return s;
}

// Completes a bare name with the account: with account "acme", "bob" becomes "bob.acme". A text
// with a dot is taken as a full id and left alone, so the lookup in ResolveACLID judges it exactly
// as typed.
std::string NormalizeACLID(std::string_view id, const std::string& account) {
  std::string t(Trim(id));
  if (!t.empty() && t.find('.') == std::string::npos) return t + "." + account;
  return t;
}

// Resolves one peer item to a node id; nullopt for the account wildcard.
Result<std::optional<std::string>> ResolveACLID(std::string_view item, const models::Config& cfg) {
  std::string t(Trim(item));
  if (t.empty()) return Fail("empty peer specifier");
  std::string id = NormalizeACLID(t, cfg.AccountID);
  // Compared after completion, so "all" and "all.acme" both mean the wildcard for account "acme".
  if (id == "all." + cfg.AccountID) return std::optional<std::string>();
  for (const auto& p : PeersOf(cfg)) {
    if (p.NodeID == id) return std::optional<std::string>(id);
  }
  return Failf("'{}' is not a peer in this account (use 'palvenor status' to list peers; 'all' for the wildcard)", t);
}

// Either all is set and ids is empty, or all is unset and ids holds at least one id;
// ResolveTargets refuses the other two combinations.
struct Targets {
  bool all = false;
  std::vector<std::string> ids;
};

Result<Targets> ResolveTargets(std::string_view arg, const models::Config& cfg) {
  Targets t;
  for (const auto& item : SplitComma(Trim(arg))) {
    if (item.empty()) continue;
    auto id = ResolveACLID(item, cfg);
    if (!id) return Fail(id.error());
    if (!*id) {
      t.all = true;
    } else if (std::ranges::find(t.ids, **id) == t.ids.end()) {
      // Duplicates are found by full id, so "bob,bob.acme" gives one entry, and the order of first
      // mention is kept.
      t.ids.push_back(**id);
    }
  }
  if (t.all && !t.ids.empty()) {
    return Fail("'all' cannot be combined with specific peers; use 'all' alone or list peers explicitly");
  }
  if (!t.all && t.ids.empty()) return Fail("no peers specified");
  return t;
}

// Turns the stored list, which may hold a wildcard, into entries keyed by node id. A configuration
// without Self is expanded as an empty list.
std::map<std::string, models::ACLEntry> Expanded(const models::Config& cfg) {
  std::vector<models::ACLEntry> stored;
  if (cfg.Wireguard.Self) stored = cfg.Wireguard.Self->ACL;
  return accessctl::ExpandACL(stored, PeersOf(cfg), cfg.NodeID, cfg.AccountID);
}

// Builds one entry for every peer except this node, whether or not the stored list mentions it.
// The verbs need the full set: 'all' is replaced by these keys, and reset grants access to them.
// The flags come from the expanded list; a peer missing there keeps the ACLEntry defaults.
Effective EffectiveStateMap(const models::Config& cfg) {
  auto expanded = Expanded(cfg);
  Effective e;
  for (const auto& p : PeersOf(cfg)) {
    if (p.NodeID == cfg.NodeID) continue;
    models::ACLEntry entry{.ID = p.NodeID};
    if (auto it = expanded.find(p.NodeID); it != expanded.end()) {
      entry.Device = it->second.Device;
      entry.Network = it->second.Network;
    }
    e[p.NodeID] = entry;
  }
  return e;
}

// The entries with any flag, in id order (the map's order).
models::ACL EmitFromEffective(const Effective& e) {
  models::ACL out;
  for (const auto& [id, entry] : e) {
    // An entry with neither flag is left out, since absence from the list already means no access;
    // HandleACLClear relies on the same when it sends an empty list.
    if (entry.Device || entry.Network) out.push_back(entry);
  }
  return out;
}

// Last step of the verbs that change the list. It sends a whole list, not a difference, so the
// caller must include the peers its command did not touch. The confirmation is printed only after
// the call succeeded.
Status SendACL(const screens::Env& env, const models::ACL& list, const std::string& confirmation) {
  auto r = client::Call(*env.rpc, client::Method::SetACL, {{"ACL", rpc::Value::Of(list)}});
  if (!r) return Failf("failed to update ACL: {}", r.text());
  if (!confirmation.empty()) *env.out << confirmation << "\n";
  return {};
}

std::string ScopeSuffix(const Scope& s) {
  if (s.device && !s.network) return " (device only)";
  if (s.network && !s.device) return " (network only)";
  return "";
}

// The values index kUsage and kDone in ApplyVerb, so a change of order here must be made in both
// tables.
enum class Verb { Set, Add, Remove };

// Shared body of set, add and remove. It loads the effective state of the peers, changes the
// targets in it and sends the result back whole, so that the other peers keep their flags. Usage
// and scope are checked first, so a malformed command ends before the configuration is read.
Status ApplyVerb(const CommandParts& parts, Verb verb, const Words& words) {
  static const char* kUsage[] = {"usage: palvenor acl set <peer|all|comma-list> [device|network|both]",
                                 "usage: palvenor acl add <peer|all|comma-list> [device|network|both]",
                                 "usage: palvenor acl remove <peer|all|comma-list> [device|network|both]"};
  if (words.empty()) return Fail(kUsage[static_cast<int>(verb)]);
  auto scope = ParseScope(Words(words.begin() + 1, words.end()));
  if (!scope) return Fail(scope.error());
  screens::Env env = parts.Env();
  models::Config cfg = screens::LocalConfig(env);
  auto targets = ResolveTargets(words[0], cfg);
  if (!targets) return Fail(targets.error());
  Effective e = EffectiveStateMap(cfg);
  std::vector<std::string> ids = targets->ids;
  if (targets->all) {
    ids.clear();
    for (const auto& [id, entry] : e) ids.push_back(id);
  }
  const auto [d, n] = *scope;
  for (const auto& t : ids) {
    // Starting from device yes and network no: set network gives no/yes, add network gives
    // yes/yes, and remove device gives no/no.
    switch (verb) {
      case Verb::Set:
        e[t] = {t, d, n};
        break;
      case Verb::Add: {
        models::ACLEntry cur = e.contains(t) ? e[t] : models::ACLEntry{};
        e[t] = {t, cur.Device || d, cur.Network || n};
        break;
      }
      case Verb::Remove:
        // A flag survives only if it was set and the scope does not name it. An id without an
        // entry has nothing to revoke and is not added.
        if (auto it = e.find(t); it != e.end()) it->second = {t, it->second.Device && !d, it->second.Network && !n};
        break;
    }
  }
  static const char* kDone[] = {"Set", "Added", "Removed"};
  std::string who = targets->all ? "all peers" : Join(targets->ids, ", ");
  return SendACL(env, EmitFromEffective(e), fmt::format("{} {}{}", kDone[static_cast<int>(verb)], who, ScopeSuffix(*scope)));
}

Status HandleACLSet(const CommandParts& parts, const Words& w) { return ApplyVerb(parts, Verb::Set, w); }
Status HandleACLAdd(const CommandParts& parts, const Words& w) { return ApplyVerb(parts, Verb::Add, w); }
Status HandleACLRemove(const CommandParts& parts, const Words& w) { return ApplyVerb(parts, Verb::Remove, w); }

Status HandleACLReset(const CommandParts& parts, const Words& w) {
  // A stray peer name is refused rather than ignored: "acl reset bob" would otherwise grant full
  // access to every peer.
  if (!w.empty()) {
    return Failf("acl reset takes no arguments (got {}); use 'acl set <peers> <flags>' to target specific peers",
                 proxyowner::QuoteText(Join(w, " ")));
  }
  screens::Env env = parts.Env();
  Effective e = EffectiveStateMap(screens::LocalConfig(env));
  for (auto& [id, entry] : e) entry = {id, true, true};
  return SendACL(env, EmitFromEffective(e), "ACL reset (all peers granted device + network)");
}

Status HandleACLClear(const CommandParts& parts, const Words& w) {
  if (!w.empty()) {
    return Failf("acl clear takes no arguments (got {}); use 'acl remove <peers> <flags>' to target specific peers",
                 proxyowner::QuoteText(Join(w, " ")));
  }
  // No configuration has to be read here, because an empty list grants nothing to any peer.
  return SendACL(parts.Env(), models::ACL{}, "ACL cleared (no peer access)");
}

Status HandleACLList(const CommandParts& parts, const Words& w) {
  screens::Env env = parts.Env();
  Effective e = EffectiveStateMap(screens::LocalConfig(env));
  std::ostream& out = *env.out;
  if (e.empty()) {
    out << "(no peers in account)\n";
    return {};
  }
  auto scope = ParseScope(w);
  if (!scope) return Fail(scope.error());
  // The filter depends on a word being given, not on the scope: ParseScope answers both flags when
  // there is no word, and filtering by that would hide the peers with fewer than two flags.
  const bool filtered = !w.empty();
  size_t width = 24;
  for (const auto& [id, entry] : e) width = std::max(width, id.size());
  auto line = [&](std::string_view a, std::string_view b, std::string_view c) {
    out << fmt::format("{:<{}}  {:<7}  {:<7}\n", a, width, b, c);
  };
  line("Peer", "Device", "Network");
  size_t shown = 0;
  for (const auto& [id, entry] : e) {
    // A row must have each flag the scope names: "device" keeps a peer with or without network,
    // while "both" drops a peer that has only one flag.
    if (filtered && ((scope->device && !entry.Device) || (scope->network && !entry.Network))) continue;
    line(id, entry.Device ? "yes" : "-", entry.Network ? "yes" : "-");
    ++shown;
  }
  if (filtered && shown == 0) out << "(no matching entries)\n";
  return {};
}

// The node ids the stored list grants anything, in text order.
std::vector<std::string> GrantedIDs(const models::Config& cfg) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : Expanded(cfg)) {
    if (entry.Device || entry.Network) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

// Takes the list by value because it sorts it. An empty list prints nothing at all, not even a
// newline. The order is that of text, so "node10" comes before "node9".
void PrintWords(std::ostream& out, std::vector<std::string> items) {
  if (items.empty()) return;
  std::ranges::sort(items);
  out << Join(items, " ") << "\n";
}

Status HandleACLExpanded(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  PrintWords(*env.out, GrantedIDs(screens::LocalConfig(env)));
  return {};
}

Status HandleACLIP(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  models::Config cfg = screens::LocalConfig(env);
  std::vector<std::string> ips;
  for (const auto& id : GrantedIDs(cfg)) {
    for (const auto& p : PeersOf(cfg)) {
      // The break gives each id at most one address. A peer without an address is passed over, so
      // the output can hold fewer words than that of "acl expanded".
      if (p.NodeID == id && !p.SecureIP.empty()) {
        ips.push_back(p.SecureIP);
        break;
      }
    }
  }
  PrintWords(*env.out, std::move(ips));
  return {};
}

Status HandleACLStatus(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  models::Config cfg = screens::LocalConfig(env);
  bool on = cfg.Wireguard.Self && cfg.Wireguard.Self->AccessControl;
  *env.out << (on ? "Access control: enabled\n" : "Access control: disabled\n");
  return {};
}

// The printed state is the one requested, shown once the call has succeeded; the configuration is
// not read back.
Status HandleACLEnable(const CommandParts& parts, bool on) {
  screens::Env env = parts.Env();
  auto r = client::Call(*env.rpc, client::Method::SetAccessControl, {{"Enabled", on}});
  if (!r) return Fail(InContext("failed to set access control", r.text()));
  *env.out << (on ? "Access control: enabled\n" : "Access control: disabled\n");
  return {};
}

constexpr std::string_view kACLHelp =
    "Access control management commands:\n"
    "\n"
    "  accesscontrol                          Show access control status (default)\n"
    "  accesscontrol help                     Show this help message\n"
    "  accesscontrol show [scope]             List effective per-peer Device/Network flags\n"
    "  accesscontrol status                   Show access control status\n"
    "  accesscontrol enable                   Enable access control enforcement\n"
    "  accesscontrol disable                  Disable access control enforcement\n"
    "  accesscontrol set <peers> [scope]      Set named peers' flags exactly to <scope>\n"
    "  accesscontrol add <peers> [scope]      Grant flags to named peers (other flag unchanged)\n"
    "  accesscontrol remove <peers> [scope]   Revoke flags from named peers (other flag unchanged)\n"
    "  accesscontrol clear                    Set every peer's flags to (false, false)\n"
    "  accesscontrol reset                    Set every peer's flags to (true, true)\n"
    "\n"
    "Peer targets are clamped to peers in the current account:\n"
    "  bob              Match a peer named bob (NodeID or Name)\n"
    "  bob.<account>    Exact NodeID; must exist in your peer list\n"
    "  all              Cascade across every peer in the account\n"
    "  bob,alice        Comma-list of peers\n"
    "  Mixing 'all' with specific peers is rejected; use one or the other.\n"
    "  Unknown peers and cross-account references are rejected.\n"
    "\n"
    "Scope (optional, default: both flags):\n"
    "  device              Device flag (host-bound traffic)\n"
    "  network             Network flag (forwarded traffic)\n"
    "  both                Both flags (canonical default)\n"
    "  device,network      Both flags (symmetric form, order-insensitive)\n"
    "\n"
    "Verbs operate on effective per-peer state, mirroring the GUI tree:\n"
    "  set     Make those peers' effective flags exactly equal to <scope>.\n"
    "          Equivalent to ticking/unticking the named column checkboxes.\n"
    "  add     Set the named flag(s) to true on those peers; other flag unchanged.\n"
    "          No-op if the flag is already true (e.g. via wildcard).\n"
    "  remove  Set the named flag(s) to false on those peers; other flag unchanged.\n"
    "          Works whether the peer was covered by direct, user-group, or wildcard.\n"
    "  show    Three-column table of effective state. Optional scope filters rows.\n"
    "  clear   Wipe access for every peer (deny-all when AccessControl is on).\n"
    "  reset   Grant full access to every peer (compacted to a wildcard on save).\n"
    "\n"
    "On-disk JSON is normalised by the daemon: the canonical shape is a wildcard\n"
    "when peers are uniform, per-user-group when groups agree, otherwise per-leaf.\n"
    "'show' always displays effective state regardless of underlying shape.\n"
    "\n"
    "Aliases: acl, show=list, on=enable, off=disable, del/rm=remove\n";

Status HandleACLHelp(const CommandParts& parts, const Words&) {
  *parts.Env().out << kACLHelp;
  return {};
}

using SubHandler = std::function<Status(const CommandParts&, const Words&)>;

// The 18 sub-command words, fixed for the life of the program.
const std::map<std::string, SubHandler>& ACLTable() {
  // Never deleted, so the handler pointers that FindACLSubcommand returns stay valid for the whole
  // process. Aliases are entries of their own, so they count in its prefix matching too.
  static const auto* table = new std::map<std::string, SubHandler>{
      {"list", HandleACLList},
      {"show", HandleACLList},
      {"expanded", HandleACLExpanded},
      {"ip", HandleACLIP},
      {"reset", HandleACLReset},
      {"clear", HandleACLClear},
      {"set", HandleACLSet},
      {"add", HandleACLAdd},
      {"remove", HandleACLRemove},
      {"delete", HandleACLRemove},
      {"del", HandleACLRemove},
      {"rm", HandleACLRemove},
      {"enable", [](const CommandParts& parts, const Words&) { return HandleACLEnable(parts, true); }},
      {"on", [](const CommandParts& parts, const Words&) { return HandleACLEnable(parts, true); }},
      {"disable", [](const CommandParts& parts, const Words&) { return HandleACLEnable(parts, false); }},
      {"off", [](const CommandParts& parts, const Words&) { return HandleACLEnable(parts, false); }},
      {"status", HandleACLStatus},
      {"help", HandleACLHelp},
  };
  return *table;
}

}  // namespace

// Includes the aliases, in text order, since the words are the keys of the map.
std::vector<std::string> ACLSubcommandWords() {
  std::vector<std::string> words;
  for (const auto& [key, handler] : ACLTable()) words.push_back(key);
  return words;
}

namespace {

// An exact word, else the one table word it begins; nullptr for none.
Result<const SubHandler*> FindACLSubcommand(const std::string& word_in) {
  const std::string word = Lower(word_in);
  const auto& table = ACLTable();
  // The exact match has to come first: "del" is a word of its own but also begins "delete", and
  // would otherwise be ambiguous.
  if (auto it = table.find(word); it != table.end()) return &it->second;
  std::vector<std::string> matches;
  const SubHandler* found = nullptr;
  for (const auto& [key, handler] : table) {
    if (key.starts_with(word)) {
      matches.push_back(key);
      found = &handler;
    }
  }
  // For example, "s" begins set, show and status and fails, while "st" fits status alone. Sharing
  // a handler makes no difference: "de" fails on del and delete.
  if (matches.size() > 1) return Failf("ambiguous subcommand '{}': could be {}", word, Join(matches, ", "));
  return matches.size() == 1 ? found : nullptr;
}

}  // namespace

// No word shows the status. An unknown word prints the help and returns success, whereas an
// ambiguous one is an error.
Status HandleAccessControl(const CommandParts& parts, const std::vector<std::string>& words) {
  if (words.empty()) return HandleACLStatus(parts, {});
  auto sub = FindACLSubcommand(words[0]);
  if (!sub) return Fail(sub.error());
  if (*sub == nullptr) return HandleACLHelp(parts, {});
  return (**sub)(parts, Words(words.begin() + 1, words.end()));
}

}  // namespace palvenor::handlers
