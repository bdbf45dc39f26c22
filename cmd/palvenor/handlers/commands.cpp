/*
 * Turns the words of a command line into one handler call, using a process-wide table of command
 * words. The first Commands() call builds the table, SetHandler and SetValues fill it in, and
 * CompleteTable adds its last rows. RouteCommand takes the words through it: expand the alias,
 * resolve a word or its prefix, answer help requests, check elevation, run the handler, then
 * report an unreachable agent. Handlers must be set before that, or the word is refused. The usage
 * screen serves as data too, since WordUsage picks one command's help out of the text that
 * UsageText builds.
 */
#include "cmd/palvenor/handlers/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cmd/palvenor/handlers/parts.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/console/console.h"

namespace palvenor::handlers {
namespace {

// One fixed table entry, copied into a CommandMeta by Commands(). A row alone makes a word known
// and completes its prefixes; running it also needs a handler.
struct Row {
  const char* word;
  bool root;
  const char* description;
};

// Words that answer in full without the agent: the local version line,
// files, the host's own state, the service manager, and `sync`, which runs
// a pass of its own when the agent cannot be asked.
// Words that refuse at once outside their edition.
constexpr const char* kKestrovaOnly[] = {"uiport", "netconfig", "scan", "legacyfirewall"};
constexpr const char* kWindowsOnly[] = {"firewall", "fw"};

// RouteCommand reads this flag after the handler has run: if the agent was unreachable but the
// handler succeeded, these words keep their success, while other words fail. It does not excuse a
// handler that failed.
constexpr const char* kAgentOptional[] = {
    "help", "?", "licenses", "completion", "version", "ver", "install", "uninstall", "run", "reset",
    "sync", "doctor", "check", "upgrade", "update", "logui", "settings", "firewall", "fw",
    // The WireGuard views read the interface itself, which outlives the agent.
    "wg", "wgw", "wg1", "wgf", "wga", "wgk",
};

// Rows 1 to 64 of the table; the dispatcher adds the last four.
constexpr Row kRows[] = {
    {"about", false, "Show main settings and version"},
    {"agent", true, "Start or stop the Agent service"},
    {"start", true, "Start the Agent service (alias for 'agent start')"},
    {"stop", true, "Stop the Agent service (alias for 'agent stop')"},
    {"restart", true, "Restart the Agent service (alias for 'agent restart')"},
    {"alerts", false, "Show alerts"},
    {"cloak", false, "Cloak (WG obfuscation) on/off"},
    {"proxy", false, "Show proxy NAT table"},
    {"gateway", false, "Network gateway on/off"},
    {"check", false, "Check system prerequisites"},
    {"configserver", true, "Set config server URL"},
    {"doctor", false, "Check system prerequisites"},
    {"find", false, "Show network status with optional search"},
    {"status", false, "Show network status (alias for find)"},
    {"help", false, "Show help"},
    {"licenses", false, "Show third-party licenses"},
    {"?", false, "Show help"},
    {"id", false, "Show ID status (active peers)"},
    {"ida", false, "Show ID status (all peers)"},
    {"idp", false, "Probe diagnostics (UDP path test)"},
    {"install", true, "Install Palvenor service"},
    {"log", false, "Log: [n] [follow] [level] [area] [clear]"},
    {"login", false, "Add credentials"},
    {"loglevel", false, "Set log level"},
    {"uiport", false, "Kestrova HTTP UI port management"},
    {"netconfig", true, "Network configuration management (Kestrova only)"},
    {"logout", false, "Clear credentials"},
    {"run", true, "Run in foreground"},
    {"scan", false, "Scan for devices"},
    {"settings", false, "Show settings/config file"},
    {"sync", true, "Sync with server"},
    {"retest", true, "Reset backoff and retest connections"},
    {"tunnels", false, "Tunnel control"},
    {"uninstall", true, "Uninstall Palvenor service"},
    {"upgrade", true, "Upgrade Palvenor to specified version"},
    {"update", true, "Upgrade Palvenor to specified version (alias for upgrade)"},
    {"routes", false, "Manage routes"},
    {"version", false, "Show version"},
    {"ver", false, "Show version (alias)"},
    {"versions", false, "Show all peer versions"},
    {"vs", false, "Show all peer versions (alias)"},
    {"wg", true, "Show WireGuard tunnels"},
    {"wgw", true, "Show WireGuard tunnels (alternate format)"},
    {"wg1", true, "Show WireGuard tunnels (alternate format)"},
    {"wgf", true, "Show WireGuard tunnels (alternate format)"},
    {"wga", true, "Show WireGuard tunnels (alternate format)"},
    {"wgk", true, "Show WireGuard tunnels (alternate format)"},
    {"lport", false, "Show or set public listen port"},
    {"wgport", false, "Show or set public listen port (alias for lport)"},
    {"mtu", false, "Show or set tunnel MTU"},
    {"ports", false, "Show the service ports scanned for device tiles"},
    {"exit", true, "Exit daemon cleanly (leaves WireGuard running)"},
    {"cs", true, "Config server (alias)"},
    {"ll", false, "Set log level (alias)"},
    {"logui", false, "Show UI log file"},
    {"reset", true, "Reset configuration"},
    {"legacyfirewall", true, "Enable/disable iptables mode (Kestrova only)"},
    {"legacywireguard", true, "Enable/disable wireguard-go userspace mode"},
    {"timeout", false, "Test RPC timeout (hidden)"},
    {"httptest", false, "HTTP connectivity test (hidden)"},
    {"firewall", false, "Show firewall rules and WinDivert status (Windows only)"},
    {"fw", false, "Show firewall rules (alias)"},
    {"nat", false, "Show NAT table statistics (hidden)"},
    {"signal", false, "Signal channel test (hidden)"},
};

}  // namespace

// Rows 65 to 68, added before every lookup. A handler may have been set on
// one of them before (which made the row): it keeps its handler and gets
// its description.
void CompleteTable() {
  // Must run before a lookup, because FindCommand matches prefixes against the rows present:
  // without the row, "acc" could not resolve to "accesscontrol". Running it again changes nothing,
  // as descriptions are filled only when empty.
  auto& table = Commands();
  auto add = [&](const char* word, const char* description) {
    CommandMeta& row = table[word];
    if (row.Description.empty()) row.Description = description;
  };
  add("accesscontrol", "Access control management");
  add("vdevices", "Virtual device management");
  add("alerts-webhook", "Show webhook settings");
  // This row already exists at this point: the loop over kAgentOptional in Commands() makes it
  // through operator[], without a description.
  add("completion", "Generate shell completion script");
  table["completion"].AgentOptional = true;
}

// Built once, on first use, so SetHandler works however early it is called. The table is never
// freed, and callers share the one mutable map. Being a std::map, it keeps iterators valid when
// rows are added and lists its words in sorted order.
std::map<std::string, CommandMeta>& Commands() {
  static auto* table = [] {
    auto* t = new std::map<std::string, CommandMeta>();
    // Whole rows are assigned here, so this loop has to come first: run later, it would wipe the
    // handlers and flags set below. The initialiser is positional and depends on the order of the
    // members in CommandMeta.
    for (const auto& row : kRows) (*t)[row.word] = CommandMeta{row.root, row.description, nullptr};
    (*t)["help"].Handler = [](const CommandParts&, const std::vector<std::string>&) -> Status { Usage(); };
    (*t)["?"].Handler = (*t)["help"].Handler;
    for (const char* word : kAgentOptional) (*t)[word].AgentOptional = true;
    for (const char* word : kKestrovaOnly) (*t)[word].Only = CommandMeta::Edition::Kestrova;
    for (const char* word : kWindowsOnly) (*t)[word].Only = CommandMeta::Edition::Windows;
    return t;
  }();
  return *table;
}

// Makes the row if the word has none, and replaces an earlier handler if it has one. A word added
// only this way has no description, unless CompleteTable supplies it.
void SetHandler(const std::string& word, CommandHandler handler) { Commands()[word].Handler = std::move(handler); }

void SetValues(const std::string& word, std::vector<std::string> values) { Commands()[word].Values = std::move(values); }

// Windows words are never part of this build, while Kestrova words depend on what
// paths::IsKestrova() answers at the time of the call. The final return covers a value outside the
// enumeration.
bool InThisBuild(const CommandMeta& meta) {
  switch (meta.Only) {
    case CommandMeta::Edition::Any:
      return true;
    case CommandMeta::Edition::Kestrova:
      return paths::IsKestrova();
    case CommandMeta::Edition::Windows:
      return false;
  }
  return true;
}

// Matching is case-sensitive, so the caller lowers the word first. An empty word means "find",
// which is how a bare `palvenor` shows the network status. A word that matches nothing is returned
// as it came, not as an error; the caller notices that it has no row.
Result<std::string> FindCommand(const std::string& word) {
  if (word.empty()) return std::string("find");
  const auto& table = Commands();
  // An exact match wins before prefixes are tried. Otherwise "wg" could never be run, since "wg1",
  // "wga" and others start with it too.
  if (table.contains(word)) return word;
  std::vector<std::string> candidates;
  // A single match is taken: "doc" gives "doctor". Several are an error that names them in table
  // order: "st" could be start, status, stop.
  for (const auto& [key, meta] : table) {
    if (key.starts_with(word)) candidates.push_back(key);
  }
  if (candidates.size() == 1) return candidates[0];
  if (candidates.size() > 1) {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
    return Failf("ambiguous command '{}': could be {}", word, list);
  }
  return word;
}

// A word without a row passes, which leaves it to RouteCommand to report it as unknown. Otherwise
// parts.sudo gets the full process arguments, not the resolved word.
Status CheckElevation(const CommandParts& parts, const std::string& word, bool elevated) {
  const auto& table = Commands();
  auto it = table.find(word);
  if (it == table.end() || !it->second.RequiresRoot || elevated) return {};
  parts.sudo(parts.process_args);
  return {};
}

bool IsHelpWord(const std::string& word) { return word == "-h" || word == "--help"; }

bool SystemdRunsHost() {
  // The error_code overload does not throw: a missing or unreadable path gives false, and the host
  // then counts as one without systemd.
  std::error_code ec;
  // systemd keeps this directory while it runs the host (under the Paths
  // root in tests).
  return std::filesystem::is_directory(paths::GetPaths().Under("/run/systemd/system"), ec);
}

// Returns a reference, so there is no value that could stand for a missing manager; the process
// aborts instead.
config::ConfigManager& CommandParts::Config() const {
  // The entry makes one, and so does every test that reaches these words.
  if (!config) {
    std::cerr << "internal error: the command line has no configuration manager" << std::endl;
    std::abort();
  }
  return *config;
}

// Adds the context only when the text does not already hold it, ignoring case. With "sync", the
// text "timed out" becomes "sync: timed out", while "Sync failed" stays as it is.
Error InContext(std::string_view what, const std::string& text) {
  if (Lower(text).find(Lower(what)) != std::string::npos) return Error(text);
  return Error(std::string(what) + ": " + text);
}

// Asks through the hook in parts and not SystemdRunsHost directly, so the caller decides which
// kind of host the advice is for.
std::string AgentNotRunningText(const CommandParts& parts) {
  if (parts.host_runs_systemd()) return "The Palvenor agent is not running. Start it with: sudo systemctl start palvenor";
  return "The Palvenor agent is not running (this host has no systemd). Start it with: sudo palvenor run";
}

// Runs one command line and returns its status. The order of the steps matters: help is answered
// before elevation, so asking for it never calls sudo, and the agent is judged only after the
// handler has run.
Status RouteCommand(const CommandParts& parts, const std::vector<std::string>& words_in, bool elevated) {
  CompleteTable();
  std::vector<std::string> words = words_in;
  // Only this copy is lowered, for the lookup. The words passed on to the handler keep the case
  // they were typed in.
  std::string first = words.empty() ? "" : Lower(words[0]);
  if (IsHelpWord(first)) Usage();
  // "acl" has no row of its own, so it is rewritten before the lookup. Alone it becomes
  // `accesscontrol show`; `acl list` becomes `accesscontrol list`. A bare `accesscontrol` is not
  // given the "show" word.
  if (first == "acl") {
    if (words.size() <= 1) {
      words = {"accesscontrol", "show"};
    } else {
      words[0] = "accesscontrol";
    }
    first = "accesscontrol";
  }
  auto resolved = FindCommand(first);
  if (!resolved) return Fail(resolved.error());
  const auto& table = Commands();
  // The iterator stays valid through the checks below, as the map does not move its rows.
  auto it = table.find(*resolved);
  // Asked for help: the word's usage, and nothing run (no sudo either).
  if (it != table.end() && words.size() > 1 && std::any_of(words.begin() + 1, words.end(), IsHelpWord)) {
    *parts.Env().out << WordUsage(*resolved) << std::flush;
    return {};
  }
  if (auto st = CheckElevation(parts, *resolved, elevated); !st) return st;
  // Reports the word as typed, in lower case. This is where a word that FindCommand handed back
  // unmatched ends.
  if (it == table.end()) return Failf("unknown command: {}", first);
  // The word is known from the table, but no SetHandler call gave it anything to run.
  if (!it->second.Handler) return Failf("command '{}' is not available in this build", *resolved);
  std::vector<std::string> rest;
  if (words.size() > 1) rest.assign(words.begin() + 1, words.end());
  // Clears what earlier calls recorded, so the test after the handler speaks only of this command.
  client::ResetAgentWatch();
  Status st = it->second.Handler(parts, rest);
  // The watch catches handlers that swallow a failed call and return success, as the listing of
  // alerts does. When the agent was reached, the handler's own status stands, good or bad.
  if (!client::AgentUnreachableSeen()) return st;
  // Tested before AgentOptional, so even an optional word that failed gets the advice. The
  // handler's error comes first, then how to start the agent on the next line.
  if (!st) return Fail(Error(st.error().text() + "\n" + AgentNotRunningText(parts)));
  if (it->second.AgentOptional) return st;
  return Fail(AgentNotRunningText(parts));
}

namespace {

// The command names a usage line starts with: its first word and every
// word that follows a comma ("login [username [pass]], logout").
std::vector<std::string> NamesOf(std::string_view synopsis) {
  std::vector<std::string> names;
  // For "login [username [pass]], logout": "login" is taken as the first word, "[username" is
  // passed over, the comma after "[pass]]" arms the flag again, and "logout" is taken.
  bool name_next = true;
  size_t i = 0;
  while (i < synopsis.size()) {
    while (i < synopsis.size() && synopsis[i] == ' ') ++i;
    size_t j = i;
    while (j < synopsis.size() && synopsis[j] != ' ') ++j;
    std::string token(synopsis.substr(i, j - i));
    // Only spaces were left, so the end of the text is reached.
    if (token.empty()) break;
    const bool comma = token.ends_with(',');
    if (comma) token.pop_back();
    // The comma is already off. The bracket test keeps placeholders such as "<dest>" or "[search]"
    // from counting as names, even right after a comma.
    if (name_next && token.find_first_of("[]<>|") == std::string::npos) names.push_back(token);
    name_next = comma;
    i = j;
  }
  return names;
}

}  // namespace

// Builds the help for one resolved word from its table row and from the lines of the usage screen
// that name it. The word must be the full one: "vdev" would match no line.
std::string WordUsage(const std::string& word) {
  CompleteTable();
  const auto& table = Commands();
  auto it = table.find(word);
  std::string t = "palvenor " + word;
  if (it != table.end() && !it->second.Description.empty()) t += ": " + it->second.Description;
  t += "\n";
  std::string lines;
  // Kept in a local because the views taken below point into it.
  const std::string screen = UsageText();
  size_t pos = 0;
  while (pos < screen.size()) {
    size_t end = screen.find('\n', pos);
    if (end == std::string::npos) end = screen.size();
    std::string_view line(screen.data() + pos, end - pos);
    pos = end + 1;
    // Command lines start with exactly two spaces. This drops the two heading lines and the deeply
    // indented footnote about privileges.
    if (!line.starts_with("  ") || line.starts_with("   ")) continue;
    // The 35 characters after the indent end just before the column of the "*" mark, and the cut
    // at a double space drops the padding. Descriptions must stay out: in "Start/stop tunnel, or
    // set autostart" the comma would make "or" a command name.
    std::string_view synopsis = line.substr(2, 35);
    if (auto cut = synopsis.find("  "); cut != std::string_view::npos) synopsis = synopsis.substr(0, cut);
    auto names = NamesOf(synopsis);
    // A word can own several lines, as "routes" does, and a line can serve several words, as
    // "install, uninstall" does.
    if (std::find(names.begin(), names.end(), word) != names.end()) lines += std::string(line) + "\n";
  }
  // Words missing from the screen, such as "wgw", get the bare usage line instead.
  t += lines.empty() ? "usage: palvenor " + word + "\n" : "usage:\n" + lines;
  if (it != table.end() && it->second.RequiresRoot) t += "Requires elevated privileges (run with sudo).\n";
  return t;
}

// WordUsage parses this text, so its layout is a contract: two spaces before the command, aliases
// each after a comma, and two spaces or the 35-character limit before the description. A name
// placed further right is not found by `--help`.
std::string UsageText() {
  // The edition decides which lines exist, and so also what `--help` prints for words like "scan"
  // that are listed only there.
  const bool kestrova = paths::IsKestrova();
  std::string t;
  t += "Palvenor Network Status\n";
  t += "usage: palvenor <command> ... where <command> is:\n";
  t += "  status, find [search]                Show network status and search for ...\n";
  t += "  about                                Show main settings\n";
  t += "  version, versions [search]           Show version(s)\n";
  t += "  alerts [search]                      Show alerts and search for ...\n";
  t += "  id, ida [search]                     Show ID status (active, or all)\n";
  t += "  settings                             Show the settings/config file\n";
  t += "  login [username [pass]], logout      Add credentials\n";
  t += "  agent [status|start|stop|restart]  * Start or stop the Agent service\n";
  t += "  tunnels [status|start|stop|autostart] Start/stop tunnel, or set autostart\n";
  t += "  sync                               * Sync the configuration with the server\n";
  t += "  install, uninstall                 * Install or uninstall the Palvenor service\n";
  t += "  wg, wg1, wga, wgf [search]         * Show WireGuard tunnels (multiple formats available)\n";
  t += "  lport [port|auto]                    Show or set public listen port\n";
  t += "  mtu [1280-1420|default]              Show or set tunnel MTU\n";
  t += "  cloak [on|off]                       Show or set WireGuard obfuscation\n";
  t += "  proxy                                Show proxy NAT table\n";
  t += "  ports                                Show the service ports scanned for device tiles\n";
  t += "  log [n|follow|level|area|clear]    * Show/follow log, set level/areas, or clear\n";
  t += "  upgrade [latest|daily|beta|X.Y.Z] [force]  * Upgrade Palvenor; 'force' reinstalls same version\n";
  t += "  upgrade channel [latest|daily|beta|X.Y.Z]    Show or set the saved upgrade channel (prefix ok: l/d/b)\n";
  t += "  vdevices [list]                      List virtual devices\n";
  t += "  vdevices scan [subnet]               Scan network for devices\n";
  t += "  vdevices add <ip|name> [name] [desc] Add a virtual device\n";
  t += "  vdevices del <name|ip>               Remove a virtual device\n";
  if (kestrova) t += "  vdevices convert                     Convert port forwards to VDevs\n";
  t += "  accesscontrol                        Show access control status\n";
  t += "  accesscontrol list                   Show ACL list\n";
  t += "  accesscontrol enable                 Enable access control enforcement\n";
  t += "  accesscontrol disable                Disable access control enforcement\n";
  t += "  routes list                          Show all routes\n";
  t += "  routes add <dest> <gateway>          Add route with specific gateway\n";
  t += "  routes remove <dest>                 Remove route\n";
  t += "  routes clear                         Remove all routes\n";
  if (kestrova) {
    t += "  uiport [port|auto]                   Show or set Kestrova HTTP UI port\n";
    t += "  scan [on|off|now]                    Manage network scanning\n";
    t += "  alerts-webhook [help]                Show the webhook settings or learn more\n";
  }
  t += "  doctor                             * Check dependencies\n";
  t += "  help, licenses                       Help or third-party licenses\n";
  t += "                                     * Requires elevated privileges\n";
  return t;
}

// Does not return: it prints to stderr and exits with status 2, for `help` and `-h` alike. That is
// why the help handler in the table needs no return value.
void Usage() {
  std::cerr << UsageText() << "\n" << std::flush;
  std::exit(2);
}

}  // namespace palvenor::handlers
