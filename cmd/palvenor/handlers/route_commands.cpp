// `routes`: parses the words and runs one of the route calls of the client
// package; an unknown sub-command word shows the help text.
#include <cctype>
#include <map>
#include <ostream>

#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/client/routes.h"
#include "intern/common/strings.h"
#include "intern/routes/ipv6_stopgap.h"

namespace palvenor::handlers {
namespace {

using Words = std::vector<std::string>;
using SubHandler = std::function<Status(const CommandParts&, const Words&)>;

// Printed as one piece, so it has to be kept in step by hand with the two word tables below. Short
// forms such as rm, ls and on are accepted but not listed here.
constexpr std::string_view kRouteHelp =
    "Route management commands:\n"
    "\n"
    "  routes                   Show current routes (default)\n"
    "  routes help              Show this help message\n"
    "  routes gateway           Show current default gateway\n"
    "  routes gateway <node>    Set default gateway\n"
    "  routes gateway list      List available gateways\n"
    "  routes gateway clear     Clear default gateway\n"
    "  routes add <dest> [gateway]  Add route (uses default if gateway omitted)\n"
    "  routes remove <dest>     Remove route\n"
    "  routes clear             Remove all routes\n"
    "  routes enable [dest|all] Enable all routes, or specific route\n"
    "  routes disable [dest|all] Disable all routes, or specific route\n"
    "  routes ipv6              Show the IPv6 block for routed domains (debugging)\n"
    "\n"
    "Examples:\n"
    "  palvenor routes add www.example.com vm1\n"
    "  palvenor routes add www.example.org vm2\n"
    "  palvenor routes disable www.example.com\n"
    "  palvenor routes enable all\n"
    "  palvenor routes disable all\n"
    "  palvenor routes remove www.example.com\n"
    "  palvenor routes\n";

Status RouteHelp(const CommandParts& parts, const Words&) {
  *parts.Env().out << kRouteHelp;
  // Success even when HandleRoute came here because it did not know the word, so a mistyped
  // sub-command does not fail.
  return {};
}

Status RouteList(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  client::ListRoutes(screens::LocalConfig(env), *env.out);
  return {};
}

// The words here are those after "gateway": none shows the current one, "list" lists the
// candidates, and anything else changes the setting.
Status RouteGateway(const CommandParts& parts, const Words& w) {
  screens::Env env = parts.Env();
  models::Config cfg = screens::LocalConfig(env);
  if (w.empty()) {
    client::ShowRouteGateway(cfg, *env.out);
    return {};
  }
  // Compared as typed: "LIST" is a node name.
  if (w[0] == "list") {
    client::ListAvailableGateways(cfg, *env.out);
    return {};
  }
  // "clear" goes through the same call as a node name, as an empty name. A node called "list" or
  // "clear" in lower case therefore cannot be chosen with this command.
  return client::SetRouteGateway(*env.rpc, cfg, w[0] == "clear" ? "" : w[0], *env.out);
}

// The destination is required. A left-out gateway is passed on as an empty name, and words after
// the second are ignored.
Status RouteAdd(const CommandParts& parts, const Words& w) {
  if (w.empty()) return Fail("usage: palvenor routes add <dest> <gateway>");
  screens::Env env = parts.Env();
  return client::AddRoute(*env.rpc, screens::LocalConfig(env), w[0], w.size() > 1 ? w[1] : "", *env.out);
}

Status RouteRemove(const CommandParts& parts, const Words& w) {
  if (w.empty()) return Fail("usage: palvenor routes remove <dest>");
  screens::Env env = parts.Env();
  return client::RemoveRoute(*env.rpc, w[0], *env.out);
}

Status RouteClear(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  return client::ClearRoutes(*env.rpc, *env.out);
}

// The first word, "all" included, goes to EnableRoute as typed. Only the bare command takes the
// EnableRoutes path, which also needs the local configuration.
Status RouteEnable(const CommandParts& parts, const Words& w) {
  screens::Env env = parts.Env();
  if (!w.empty()) return client::EnableRoute(*env.rpc, w[0], *env.out);
  return client::EnableRoutes(*env.rpc, screens::LocalConfig(env), true, *env.out);
}

Status RouteDisable(const CommandParts& parts, const Words& w) {
  screens::Env env = parts.Env();
  if (!w.empty()) return client::DisableRoute(*env.rpc, w[0], *env.out);
  // The same call as in RouteEnable; the flag alone decides between switching on and off.
  return client::EnableRoutes(*env.rpc, screens::LocalConfig(env), false, *env.out);
}

Status RouteIPv6(const CommandParts& parts, const Words&) {
  screens::Env env = parts.Env();
  routes::IPv6StopgapReport(screens::LocalConfig(env), *env.out);
  return {};
}

// The exact words, fixed for the life of the program.
const std::map<std::string, SubHandler>& StartupTable() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends, even during the destruction of other statics.
  static const auto* table = new std::map<std::string, SubHandler>{
      {"help", RouteHelp},     {"?", RouteHelp},       {"gateway", RouteGateway}, {"add", RouteAdd},
      {"set", RouteAdd},       {"remove", RouteRemove}, {"rem", RouteRemove},     {"rm", RouteRemove},
      {"delete", RouteRemove}, {"del", RouteRemove},    {"list", RouteList},      {"ls", RouteList},
      {"show", RouteList},     {"clear", RouteClear},   {"enable", RouteEnable},  {"disable", RouteDisable},
      {"ipv6", RouteIPv6},
  };
  return *table;
}

// The words a prefix may stand for; "on" and "off" exist only here.
std::map<std::string, SubHandler> PrefixTable() {
  // The short forms rem, rm, del and ls are left out on purpose of uniqueness: with "rem" as a
  // key, "re" would match both it and "remove" and be refused as ambiguous. A new key here can
  // make prefixes that work today ambiguous.
  return {
      {"help", RouteHelp},   {"gateway", RouteGateway}, {"add", RouteAdd},         {"set", RouteAdd},
      {"remove", RouteRemove}, {"delete", RouteRemove}, {"list", RouteList},       {"show", RouteList},
      {"clear", RouteClear}, {"enable", RouteEnable},   {"disable", RouteDisable}, {"on", RouteEnable},
      {"off", RouteDisable}, {"ipv6", RouteIPv6},
  };
}

}  // namespace

// The words come in byte order because the map is sorted by key. Changing PrefixTable changes this
// list too, "on" and "off" included.
std::vector<std::string> RouteSubcommandWords() {
  std::vector<std::string> words;
  for (const auto& [key, handler] : PrefixTable()) words.push_back(key);
  return words;
}

namespace {

// Three outcomes: an error when several words fit, an empty optional when none does, and otherwise
// the handler. For example "se" gives RouteAdd through "set", while "s" fits "set" and "show" and
// is an error.
Result<std::optional<SubHandler>> FindRouteSubcommand(const std::string& word) {
  const auto& exact = StartupTable();
  // The exact table goes first because "rm", "ls" and "?" begin no key of the prefix table and
  // would otherwise count as unknown.
  if (auto it = exact.find(word); it != exact.end()) return std::optional<SubHandler>(it->second);
  std::string names;
  std::optional<SubHandler> found;
  int n = 0;
  for (const auto& [key, handler] : PrefixTable()) {
    // An empty word is a prefix of every key, so it ends in the ambiguity error and not in the
    // help text.
    if (!key.starts_with(word)) continue;
    names += (names.empty() ? "" : ", ") + key;
    found = handler;
    ++n;
  }
  if (n > 1) return Failf("ambiguous route subcommand '{}': could be {}", word, names);
  return n == 1 ? found : std::nullopt;
}

}  // namespace

// Only the sub-command word is lower-cased. The words after it reach the handler as typed, which
// is why RouteGateway can tell "LIST" from "list".
Status HandleRoute(const CommandParts& parts, const std::vector<std::string>& words) {
  if (words.empty()) return RouteList(parts, {});
  auto sub = FindRouteSubcommand(Lower(words[0]));
  if (!sub) return Fail(sub.error());
  if (!*sub) return RouteHelp(parts, {});
  // The first star opens the Result and the second the optional; both were checked above.
  return (**sub)(parts, Words(words.begin() + 1, words.end()));
}

}  // namespace palvenor::handlers
