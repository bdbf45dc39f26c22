/*
 * Reads the arguments, checks the host, then walks a fixed list of service tiles, printing a row
 * for each and, with --open, starting its application before moving on. ParseFlags stops at each
 * plain argument; LaunchCheck takes that as the host and calls it again, so options may stand
 * before or after the host. The APP column comes from TileApp while the launches go through
 * launchers.h, so both must prefer applications in the same order. The Unchecked launch functions
 * rely on their caller, which is why host and user are checked before the list is built.
 */
#include "cmd/palvenor-ui/launch/launch_check.h"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "cmd/palvenor-ui/launch/chosen_apps.h"
#include "cmd/palvenor-ui/launch/launchers.h"
#include "cmd/palvenor-ui/launch/target_rules.h"
#include "intern/hostnet/dial.h"

namespace palvenor::uilaunch {
namespace {

constexpr std::string_view kUsage = "usage: palvenor-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST";

struct Flags {
  bool open = false;
  std::string user;
  std::string rtsp;
  int64_t pause = 4;
};

// default_user is the value of USER, not a --user already parsed, so the listing reads the same
// wherever in the arguments an error occurs.
void PrintDefaults(std::ostream& out, const std::string& default_user) {
  out << "Usage of launch-check:\n";
  out << "  -open\n    \tlaunch each available tile against HOST\n";
  out << "  -pause int\n    \tseconds between launches with --open (default 4)\n";
  out << "  -rtsp string\n    \tfull rtsp:// URL to open as the camera row\n";
  out << "  -user string\n    \tusername for ssh, sftp and ftp";
  if (!default_user.empty()) out << " (default " << Quote(default_user) << ")";
  out << "\n";
}

// Parses options from args[i...] until the first plain argument or the
// end; returns the index of the first argument left, or nullopt after an
// error (message and usage printed).
std::optional<size_t> ParseFlags(const std::vector<std::string>& args, size_t i, Flags& f, std::ostream& out,
                                 const std::string& default_user) {
  auto fail = [&](const std::string& message) -> std::optional<size_t> {
    out << message << "\n";
    PrintDefaults(out, default_user);
    return std::nullopt;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" and an empty string count as plain arguments and are taken as a host.
    if (a.size() < 2 || a[0] != '-') return i;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return i + 1;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // From here i points past the option, at the argument that may hold its value.
    ++i;
    if (name == "help" || name == "h") {
      PrintDefaults(out, default_user);
      return std::nullopt;
    }
    if (name == "open") {
      // A bare --open does not take the next argument: in "--open false" the word false becomes
      // the host, while --open=false turns the option off.
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True") {
        f.open = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "False") {
        f.open = false;
      } else {
        return fail(fmt::format("invalid boolean value {} for -open: parse error", Quote(*value)));
      }
      continue;
    }
    if (name != "user" && name != "rtsp" && name != "pause")
      return fail("flag provided but not defined: -" + name);
    // An empty value after "=" still counts as given: --user= sets an empty user, and LaunchCheck
    // then falls back to USERNAME.
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (name == "user") {
      f.user = *value;
    } else if (name == "rtsp") {
      f.rtsp = *value;
    } else {
      try {
        size_t used = 0;
        // Base 0 accepts prefixes, so 0x10 is 16 and 010 is 8. stoll stops at the first character
        // it cannot use: "10s" leaves used at 2 against a size of 3 and is refused. Out-of-range
        // numbers throw and end in the same message.
        f.pause = std::stoll(*value, &used, 0);
        if (used != value->size()) throw std::invalid_argument("trailing");
      } catch (const std::exception&) {
        return fail(fmt::format("invalid value {} for flag -pause: parse error", Quote(*value)));
      }
    }
  }
  return i;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct Tile {
  std::string name;
  std::string scheme;
  int64_t port;  // 0: none
  bool offered;
};

// Names the application without starting it. ssh gets a fixed word because the terminal is found
// by trying candidates at launch, and ftp does not ask for a registered handler because
// LaunchFTPURL does not either. An empty result means nothing is registered and is printed as "-".
std::string TileApp(const std::string& scheme) {
  if (std::string chosen = ChosenApp(scheme); !chosen.empty()) return chosen;
  if (scheme == "smb" && HandlerFor("smb").empty()) return "File manager";
  if (scheme == "ssh") return "terminal";
  if (scheme == "ftp") return "File manager";
  if (scheme == "sftp" && HandlerFor("sftp").empty()) return "File manager";
  return HandlerFor(scheme);
}

}  // namespace

int LaunchCheck(const std::vector<std::string>& args, std::ostream& out, const LaunchCheckOptions& options) {
  Flags f;
  const std::string default_user = Env("USER");
  f.user = default_user;
  std::string host;
  size_t i = 0;
  while (true) {
    auto next = ParseFlags(args, i, f, out, default_user);
    if (!next) return 2;
    i = *next;
    if (i >= args.size()) break;
    // A later plain argument replaces an earlier one, so the last host wins. With none, host stays
    // empty and the check below prints the usage line.
    host = args[i++];
  }
  if (!ValidHost(host)) {
    out << kUsage << "\n";
    return 2;
  }
  if (f.user.empty()) f.user = Env("USERNAME");

  // ssh and sftp depend on this result. ftp is offered regardless, since SchemeURL escapes the
  // user and leaves out an empty one.
  const bool user_ok = ValidUser(f.user);
  std::vector<Tile> tiles = {
      {"web", "http", 80, !HandlerFor("http").empty()},
      {"web tls", "https", 443, !HandlerFor("https").empty()},
      {"smb", "smb", 445, true},
      {"ftp", "ftp", 21, true},
      {"ssh", "ssh", 22, user_ok},
      {"sftp", "sftp", 22, user_ok},
      {"rdp", "rdp", 3389, !HandlerFor("rdp").empty()},
      {"vnc", "vnc", 5900, !HandlerFor("vnc").empty()},
      {"camera", "rtsp", 0, !HandlerFor("rtsp").empty()},
  };

  out << fmt::format("{:<8} {:<6} {:<6} {:<10} {}\n", "TILE", "PORT", "BLUE", "HOST PORT", "APP");
  for (auto& t : tiles) {
    std::string app = TileApp(t.scheme);
    if (app.empty()) app = "-";
    std::string port_text = "-", state = "-";
    if (t.port != 0) {
      port_text = std::to_string(t.port);
      bool open = options.reachable
                      ? options.reachable(host, static_cast<int>(t.port), std::chrono::seconds(2))
                      : hostnet::DialTCP4(host, static_cast<uint16_t>(t.port), std::chrono::seconds(2)).has_value();
      state = open ? "open" : "closed";
    }
    out << fmt::format("{:<8} {:<6} {:<6} {:<10} {}\n", t.name, port_text, t.offered ? "true" : "false", state,
                       app);
    // This comes after the row is printed, so a closed port still shows the tile's own offer under
    // BLUE and only stops the launch. The camera has no port to try; its state stays "-" and
    // passes.
    if (state == "closed") t.offered = false;
    if (!f.open || !t.offered) continue;
    Status st;
    if (t.name == "web") {
      st = LaunchServiceUnchecked(host, 80, "http");
    } else if (t.name == "web tls") {
      st = LaunchServiceUnchecked(host, 443, "https");
    } else if (t.name == "smb") {
      st = LaunchServiceUnchecked(host, 445, "smb");
    } else if (t.name == "ftp") {
      st = LaunchFTPURL(SchemeURL("ftp", f.user, host, 21, 21));
    } else if (t.name == "ssh") {
      st = LaunchSSHUnchecked(host, f.user, 22);
    } else if (t.name == "sftp") {
      st = LaunchSFTPUnchecked(host, f.user, 22);
    } else if (t.name == "rdp") {
      st = LaunchServiceUnchecked(host, 3389, "rdp");
    } else if (t.name == "vnc") {
      st = LaunchServiceUnchecked(host, 5900, "vnc");
    } else if (f.rtsp.empty()) {
      // The missing URL is reported as a failed launch, so the camera row gets the same message
      // line and pause as the others.
      st = std::unexpected(Error("skipped, no --rtsp URL"));
    } else {
      st = OpenURL(f.rtsp);
    }
    if (!st) out << "         launch failed: " << st.error().text() << "\n";
    // The pause follows failed launches and the last one too. Negative values become 0, so
    // --pause=-3 does not wait.
    auto pause = std::chrono::seconds(f.pause > 0 ? f.pause : 0);
    if (options.sleep) {
      options.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return 0;
}

}  // namespace palvenor::uilaunch
