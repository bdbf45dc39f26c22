/*
 * Shows and follows the daemon's and the user interface's log files, and changes the log level and
 * the areas that filter debug and trace messages. Reading goes straight to the file through the
 * console helpers, while changing the level or the areas and clearing the log are requests to the
 * daemon. HandleLog sends its subcommands to the other handlers and treats all else as a request
 * to display. In the area setting an empty list means all areas and the single word "none" means
 * no area, and the functions here keep to that convention when reading, changing and printing it.
 */
#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>
#include <set>
#include <sstream>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "intern/client/methods.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/console/files.h"

namespace palvenor::handlers {
namespace {

// The size is written out, so a new area needs a new count. A count that is too high would compile
// and leave an empty name at the end, which KnownArea would then accept.
constexpr std::array<std::string_view, 19> kAreas = {
    "acl",     "proxy",   "cli",    "conn",   "daemon", "kestrova", "firewall", "install", "internet", "startup",
    "logging", "netwk",   "routes", "signal", "sync",   "timing",   "ui",       "upgrade", "wireguard"};
// HandleLogLevel accepts all seven, while OfferedLevels gives a shorter list for the command line
// to suggest.
constexpr std::array<std::string_view, 7> kLevels = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

std::string AllAreas() {
  std::string out;
  for (auto a : kAreas) out += (out.empty() ? "" : ", ") + std::string(a);
  return out;
}

bool KnownArea(std::string_view a) { return std::find(kAreas.begin(), kAreas.end(), a) != kAreas.end(); }

// Puts the setting into words: {"none"} gives "none", an empty list gives "all", and {"acl",
// "sync"} gives "acl, sync".
std::string AreasText(const std::vector<std::string>& areas) {
  if (areas.size() == 1 && areas[0] == "none") return "none";
  if (areas.empty()) return "all";
  std::string out;
  for (const auto& a : areas) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// The whole word has to be a number: "50" counts, "50x" and "" do not. A negative number is
// accepted here, and ShowOrFollow then uses its default instead.
std::optional<int> Count(const std::string& w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

// "f"/"follow" and a count among the words (the last count wins).
std::pair<bool, int> FollowAndCount(const std::vector<std::string>& words) {
  // A count of 0 means that none was given. Words that are neither are passed over, so "follow 20
  // 30" gives true and 30, in any order of the words.
  bool follow = false;
  int count = 0;
  for (const auto& w : words) {
    std::string l = Lower(w);
    if (l == "f" || l == "follow") follow = true;
    if (auto n = Count(w)) count = *n;
  }
  return {follow, count};
}

// Standard output is the file itself: following it would append to it
// without end (the remote command line sends its output to the log).
bool OutputIsFile(const std::string& path) {
  struct stat out {}, file {};
  // Compares device and inode instead of names, so a redirect or a link to the log is recognised
  // too. If either file cannot be examined the answer is false and following goes ahead.
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &file) == 0 && out.st_dev == file.st_dev &&
         out.st_ino == file.st_ino;
}

// Prints the tail of a file and, if asked, stays to follow it. A count of 0 or less selects the
// default, 10 lines before following and 100 otherwise.
Status ShowOrFollow(std::ostream& out, const std::string& path, bool follow, int count) {
  if (follow) {
    if (OutputIsFile(path)) return Failf("not following {}: standard output is that file", path);
    out << "Watching: " << path << "   (press ^C to cancel)\n";
    // Here a problem with the file is written to out with the lines, whereas the plain display
    // below collects it apart and returns it as the error.
    for (const auto& line : console::TailFile(path, count > 0 ? count : 10, out)) out << line;
    // Brings the tail out before FollowFile takes over.
    out << std::flush;
    // A default-constructed token has no source behind it, so no stop request can reach the
    // follower.
    console::FollowFile(path, out, std::stop_token{});
    return {};
  }
  // A log that cannot be read is the command's error (standard error,
  // status 1), not a line of the log.
  std::ostringstream problem;
  for (const auto& line : console::TailFile(path, count > 0 ? count : 100, problem)) out << line;
  std::string text = problem.str();
  if (text.empty()) return {};
  // 7 is the length of "Error: ". The prefix goes because the text is returned as an error, not
  // printed as it stands: "Error: no such file" becomes "no such file".
  if (text.starts_with("Error: ")) text.erase(0, 7);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Fail(text);
}

}  // namespace

// Works out the new area list from the current one and the words, going left to right. It changes
// nothing outside itself, so an unknown name returns an error with the setting untouched. The
// std::set makes the result sorted and free of duplicates.
Result<std::vector<std::string>> ApplyAreaSpec(const std::vector<std::string>& current,
                                               const std::vector<std::string>& words) {
  // Spaces and commas are made equal by joining the words and replacing the spaces:
  // {"sync,routes", "+conn"} becomes "sync,routes,+conn".
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];
  joined = Lower(joined);
  std::replace(joined.begin(), joined.end(), ' ', ',');
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    size_t comma = joined.find(',', start);
    // Without a further comma, comma is npos and the length is huge; substr cuts it at the end of
    // the text, which gives the last item.
    std::string item = paths::TrimSpace(std::string_view(joined).substr(start, comma - start));
    // Doubled or trailing commas make empty items. Dropping them also makes item[0] below valid.
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::set<std::string> set;
  // An empty setting is written out as all names, so that "-acl" has something to be taken from:
  // 19 areas become 18.
  if (current.empty()) {
    set.insert(kAreas.begin(), kAreas.end());
  } else if (!(current.size() == 1 && current[0] == "none")) {
    set.insert(current.begin(), current.end());
  }
  bool first = true;
  for (const auto& item : items) {
    if (item == "all") {
      // Replaces whatever stood before, so "all,-acl" leaves 18 areas from any starting point.
      set = std::set<std::string>(kAreas.begin(), kAreas.end());
    } else if (item == "none") {
      set.clear();
    } else if (item[0] == '+') {
      std::string name = item.substr(1);
      if (name == "all") {
        set.insert(kAreas.begin(), kAreas.end());
      } else {
        if (!KnownArea(name)) return Failf("unknown area: {} (available: {})", name, AllAreas());
        set.insert(name);
      }
    } else if (item[0] == '-') {
      std::string name = item.substr(1);
      if (name == "all") {
        set.clear();
      } else {
        // Removing a name that is absent or unknown does nothing, so this branch needs no check.
        set.erase(name);
      }
    } else {
      if (!KnownArea(item)) return Failf("unknown area: {} (available: {})", item, AllAreas());
      // A plain name in first place starts a new list, later ones add to it. From {conn},
      // "sync,routes" gives routes and sync, but "+acl,sync" gives acl, conn and sync.
      if (first) set.clear();
      set.insert(item);
    }
    first = false;
  }
  // An empty list would be read back as "all areas", the opposite of what is meant, so nothing
  // left is stored as "none".
  if (set.empty()) return std::vector<std::string>{"none"};
  return std::vector<std::string>(set.begin(), set.end());
}

std::vector<std::string> OfferedLevels() {
  // The accepted levels without the two that stop the program.
  std::vector<std::string> out;
  for (auto level : kLevels) {
    if (level != "panic" && level != "fatal") out.emplace_back(level);
  }
  return out;
}

std::vector<std::string> LogAreaWords() {
  std::vector<std::string> out = {"all", "none"};
  for (auto a : kAreas) out.emplace_back(a);
  return out;
}

Status HandleLog(const CommandParts& parts, const std::vector<std::string>& words) {
  // A number in first place is a line count, so "log 50" skips the subcommands. A word that
  // matches none of them, such as "follow", falls through to the display below.
  if (!words.empty() && !Count(words[0])) {
    std::string sub = Lower(words[0]);
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (sub == "area" || sub == "areas") return HandleLogArea(parts, rest);
    if (sub == "help") return HandleLogHelp(parts, rest);
    if (sub == "clear") return HandleLogClear(parts, rest);
    if (sub == "level") return HandleLogLevel(parts, rest);
    if (sub == "send") return HandleLogSend(parts, rest);
  }
  screens::Env env = parts.Env();
  const std::string path = paths::GetPaths().LogFile;
  const models::Config cfg = screens::LocalConfig(env);
  auto [follow, count] = FollowAndCount(words);
  *env.out << "Log: " << path << " | Level: " << cfg.LogLevel
           << " | Areas: " << AreasText(cfg.LogAreas.value_or(std::vector<std::string>{})) << "\n";
  return ShowOrFollow(*env.out, path, follow, count);
}

Status HandleLogUI(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  const std::string path = paths::GetPaths().UILogFile;
  auto [follow, count] = FollowAndCount(words);
  // When following, ShowOrFollow prints its own line with the path, so this one would repeat it.
  if (!follow) *env.out << "Log: " << path << "\n";
  return ShowOrFollow(*env.out, path, follow, count);
}

// Asks for the current level even when a new one is given: the answer is needed for the error
// text, and an unanswered call ends the command before anything is set.
Status HandleLogLevel(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  auto text = [](const rpc::Map& m) {
    const rpc::Value* v = rpc::Find(m, "LogLevel");
    return v != nullptr && v->AsString() ? *v->AsString() : std::string();
  };
  auto current = client::Call(*env.rpc, client::Method::GetLogLevel, {});
  if (!current) return Fail(*current.error);
  if (words.empty()) {
    *env.out << "Log level is '" << text(current.reply) << "'\n";
    return {};
  }
  std::string level = Lower(paths::TrimSpace(words[0]));
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
    return Failf("'loglevel' requires [error|warn|info|debug|trace], current is '{}'", text(current.reply));
  }
  auto set = client::Call(*env.rpc, client::Method::SetLogLevel, {{"LogLevel", level}});
  // A failed call leaves through this return, so the line below shows the level from the daemon's
  // reply, not the word typed.
  if (!set) return Fail(*set.error);
  *env.out << "Log level is '" << text(set.reply) << "'\n";
  return {};
}

// Without words it prints the setting and changes nothing. With words, the list in the local
// config is the starting point for "+area" and "-area".
Status HandleLogArea(const CommandParts& parts, const std::vector<std::string>& words) {
  screens::Env env = parts.Env();
  std::ostream& out = *env.out;
  const models::Config cfg = screens::LocalConfig(env);
  const std::vector<std::string> old = cfg.LogAreas.value_or(std::vector<std::string>{});
  if (words.empty()) {
    if (old.size() == 1 && old[0] == "none") {
      out << "Current log areas: none (debug/trace disabled)\n";
    } else if (old.empty()) {
      out << "Current log areas: all (no filtering)\n";
    } else {
      out << "Current log areas: " << AreasText(old) << "\n";
    }
    out << "Available areas: " << AllAreas() << "\n"
        << "Usage: palvenor log area [all|none|area1,area2|+area|-area]\n"
        << "Note: Areas filter both DEBUG and TRACE level messages\n";
    return {};
  }
  // Checked before either of the two updates below, so a mistyped area changes nothing.
  auto next = ApplyAreaSpec(old, words);
  if (!next) return Fail(next.error());
  // Applies the list to this process's own logging, with the level kept as configured; the call
  // after it hands the same list to the daemon.
  logging::UpdateSettings(cfg.LogLevel, *next);
  auto r = client::Call(*env.rpc, client::Method::SetLogAreas, {{"LogAreas", rpc::Value::Of(*next)}});
  if (!r) return Fail(*r.error);
  out << "Log areas changed from [" << AreasText(old) << "] to [" << AreasText(*next) << "]\n";
  return {};
}

Status HandleLogClear(const CommandParts& parts, const std::vector<std::string>&) {
  screens::Env env = parts.Env();
  auto r = client::Call(*env.rpc, client::Method::ClearLog, {});
  if (!r) return Fail(InContext("failed to clear log", r.text()));
  const rpc::Value* m = rpc::Find(r.reply, "Message");
  // A reply without a Message still counts as success and prints nothing.
  if (m != nullptr && m->AsString()) *env.out << *m->AsString() << "\n";
  return {};
}

// The area names come from kAreas and follow it by themselves. The rest is fixed text: the
// defaults of 100 and 10 lines repeat those in ShowOrFollow and have to be changed together with
// them.
Status HandleLogHelp(const CommandParts& parts, const std::vector<std::string>&) {
  *parts.Env().out
      << "Palvenor Log Command Help\n\nUsage: palvenor log [subcommand] [options]\n\n"
         "Display and manage the Palvenor daemon log file.\n\n"
         "Subcommands:\n"
         "  [lines]             Display last [lines] and exit (default: 100)\n"
         "  follow [lines]      Follow log continuously (default: 10 lines)\n"
         "  level [value]       Show or set log level\n"
         "  area [value]        Show or set log areas for filtering\n"
         "  clear               Clear the log file\n"
         "  send [lines]        Upload the log tail for support (default: 5000)\n"
         "  help                Show this help message\n\n"
         "Log Levels (least to most verbose):\n"
         "  error               Errors only\n"
         "  warn, warning       Warnings and errors\n"
         "  info                Info, warnings, and errors (default)\n"
         "  debug               Debug, info, warnings, and errors\n"
         "  trace               All messages (trace, debug, info, warn, error)\n\n"
         "Log Areas:\n"
         "  Available areas:    "
      << AllAreas()
      << "\n\n"
         "Area Operations:\n"
         "  all                 Enable all areas (no filtering)\n"
         "  none                Disable debug/trace output\n"
         "  area1,area2         Set specific areas (comma or space separated)\n"
         "  +area               Add an area to current set\n"
         "  -area               Remove an area from current set\n"
         "  all,-area           All areas except specified ones\n\n"
         "Examples:\n"
         "  palvenor log                    # Show last 100 lines and exit\n"
         "  palvenor log 50                 # Show last 50 lines and exit\n"
         "  palvenor log | grep timing      # Filter log output with grep\n"
         "  palvenor log follow [50]        # Follow log (optional line count)\n"
         "  palvenor log level debug        # Set log level to debug\n"
         "  palvenor log area sync,routes   # Show only sync and routes areas\n"
         "  palvenor log area +conn         # Add connection area to current set\n"
         "  palvenor log area all,-acl      # All areas except ACL\n"
         "  palvenor log clear              # Clear the log file\n\n"
         "Note: Area filtering applies to DEBUG and TRACE levels only.\n"
         "      INFO, WARN, and ERROR messages are always shown.\n";
  return {};
}

// loglevel and ll are two names for one handler, which "log level" reaches as well through
// HandleLog, so all three behave alike.
void InstallLogCommands() {
  SetHandler("log", HandleLog);
  SetHandler("logui", HandleLogUI);
  SetHandler("loglevel", HandleLogLevel);
  SetHandler("ll", HandleLogLevel);
  SetValues("log", {"follow", "level", "area", "clear", "send", "help"});
  std::vector<std::string> levels = OfferedLevels();
  SetValues("loglevel", levels);
  SetValues("ll", levels);
}

}  // namespace palvenor::handlers
