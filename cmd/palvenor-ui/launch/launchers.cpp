/*
 * Builds service addresses and starts the desktop program that opens them: a registered handler, a
 * chosen application, a file manager or a terminal running ssh. LaunchService, LaunchSSH,
 * LaunchSFTP, LaunchFTP and LaunchRTSP check their input first, then start the program and log the
 * result. The Unchecked functions skip checks and logging, so their callers must have checked host
 * and user. A success means that the program was started, not that it reached the host. The one
 * state kept between calls is the camera password callback, guarded by a mutex.
 */
#include "cmd/palvenor-ui/launch/launchers.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/palvenor-ui/launch/chosen_apps.h"
#include "cmd/palvenor-ui/launch/target_rules.h"
#include "intern/common/log_text.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/dial.h"
#include "intern/system/runner.h"

namespace palvenor::uilaunch {
namespace {

constexpr std::string_view kArea = "ui";

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 0x7F can have.
bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: é gives %C3%A9. For "a b/c",
// EscapePathSegment returns a%20b%2Fc and EscapeQuery returns a+b%2Fc.
std::string Escape(std::string_view s, std::string_view keep, bool space_plus) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever. An empty search text would match at every position, hence the early
  // return.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

Status Start(std::vector<std::string> argv) {
  auto pid = system::StartDetached(argv);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::mutex& RememberMutex() {
  static std::mutex mu;
  return mu;
}
// Callers must hold RememberMutex while they read, call or replace the function.
RememberPassword& Remember() {
  static RememberPassword fn;
  return fn;
}

// smb, sftp: the registered handler for the scheme, else the file manager.
Status OpenViaFileManager(const std::string& scheme, const std::string& url) {
  if (!HandlerFor(scheme).empty()) return OpenURL(url);
  return OpenInFileManager(url);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// Escapes ":", "@" and "/", which would otherwise end the user or password early inside an
// address.
std::string EscapeUserInfo(std::string_view s) { return Escape(s, "$&+,;=", false); }
std::string EscapePathSegment(std::string_view s) { return Escape(s, "$&+:=@", false); }
std::string EscapeQuery(std::string_view s) { return Escape(s, "", true); }

std::string SchemeURL(const std::string& scheme, const std::string& user, const std::string& host, int64_t port,
                      int64_t def_port) {
  std::string url = scheme + "://";
  if (!user.empty()) url += EscapeUserInfo(user) + "@";
  url += host;
  if (port != def_port) url += ":" + std::to_string(port);
  return url;
}

std::string RTSPURL(const std::string& host, int64_t port, const std::string& path, const std::string& user,
                    const std::string& password) {
  std::string url = "rtsp://";
  if (!user.empty()) url += EscapeUserInfo(user) + ":" + EscapeUserInfo(password) + "@";
  url += host;
  if (port != 554) url += ":" + std::to_string(port);
  return url + path;
}

std::string ServiceURL(int64_t port, const std::string& proto, const std::string& host) {
  if (proto != "http" && proto != "https") return "";
  std::string url = proto + "://" + host;
  if (!((proto == "http" && port == 80) || (proto == "https" && port == 443))) url += ":" + std::to_string(port);
  return url;
}

Error RedactURL(const Error& err, const std::string& url, const std::string& password) {
  std::string text = err.text();
  // The URL's redacted form: its user information's password as "xxxxx".
  size_t start = url.find("://");
  if (start != std::string::npos) {
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last "@" divides user information from host, and the first ":" divides user from
    // password.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string info = authority.substr(0, at);
      size_t colon = info.find(':');
      if (colon != std::string::npos) {
        // at counts from the start of the authority, so start is added to find the same place in
        // url.
        std::string redacted = url.substr(0, start) + info.substr(0, colon) + ":xxxxx" + url.substr(start + at);
        // This must come before the password replacements below, since the full address no longer
        // matches once a part of it has been masked.
        ReplaceAll(text, url, redacted);
      }
    }
  }
  if (!password.empty()) {
    // The escaped forms go before the plain one. With the password "ab%" the escaped form is
    // "ab%25"; replacing the plain text first would leave "xxxxx25".
    ReplaceAll(text, EscapePathSegment(password), "xxxxx");
    ReplaceAll(text, EscapeQuery(password), "xxxxx");
    ReplaceAll(text, password, "xxxxx");
  }
  return Error(text);
}

// Asks xdg-mime which desktop entry opens folders and returns the program from its Exec line, so
// "Exec=nautilus --new-window %U" gives nautilus. Any failure gives an empty string, which sends
// OpenInFileManager to its list of known names.
std::string DefaultFileManager() {
  auto q = system::GetRunner().Run({.argv = {"xdg-mime", "query", "default", "inode/directory"},
                                    .timeout = std::chrono::seconds(5)});
  if (!q || !q->ok()) return "";
  std::string entry = q->out;
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
  while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
  if (entry.empty()) return "";
  // The user's own directory comes first, so a personal entry overrides a system one of the same
  // name.
  for (const std::string& dir :
       {Env("HOME") + "/.local/share/applications", std::string("/usr/local/share/applications"),
        std::string("/usr/share/applications")}) {
    std::ifstream in(dir + "/" + entry);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("Exec=")) continue;
      std::istringstream words(line.substr(5));
      std::string first;
      if (words >> first) return first;
    }
  }
  return "";
}

Status OpenInFileManager(const std::string& url) {
  if (std::string fm = DefaultFileManager(); !fm.empty()) {
    // If the default program cannot be started, the known names below are still tried.
    if (Start({fm, url})) return {};
  }
  for (const char* name : {"nemo", "nautilus", "dolphin", "caja", "thunar", "pcmanfm", "pcmanfm-qt"}) {
    // The first name found is final: its start error is returned and later names are not tried.
    if (system::LookPath(name))
      return Start({name, url});
  }
  return std::unexpected(Error(fmt::format("no file manager found to open {}", url)));
}

// A registered ftp handler is not consulted; TileApp follows the same order.
Status LaunchFTPURL(const std::string& url) {
  if (std::string exe = ChosenApp("ftp"); !exe.empty()) return StartApp(exe, url);
  return OpenInFileManager(url);
}

Status LaunchServiceUnchecked(const std::string& host, int64_t port, const std::string& proto) {
  if (proto == "http" || proto == "https") return OpenURL(ServiceURL(port, proto, host));
  if (proto == "vnc") return OpenURL(SchemeURL("vnc", "", host, port, 5900));
  if (proto == "rdp") return OpenURL("rdp://" + host);
  if (proto == "smb") return OpenViaFileManager("smb", "smb://" + host);
  if (proto == "ftp") return LaunchFTPURL("ftp://" + host);
  return std::unexpected(Error(fmt::format("no native handler for {} on port {}", proto, port)));
}

// Tries terminals in order until one starts. The ssh command is passed as separate arguments, and
// a user starting with a dash would be read by ssh as an option, so ValidUser must have accepted
// it.
Status LaunchSSHUnchecked(const std::string& host, const std::string& user, int64_t port) {
  std::vector<std::string> command = {"ssh"};
  if (port != 22) {
    command.push_back("-p");
    command.push_back(std::to_string(port));
  }
  command.push_back(user + "@" + host);
  std::vector<std::vector<std::string>> candidates;
  // The user's TERMINAL setting takes precedence over the built-in names.
  if (std::string term = Env("TERMINAL"); !term.empty()) candidates.push_back({term, "-e"});
  candidates.push_back({"x-terminal-emulator", "-e"});
  candidates.push_back({"gnome-terminal", "--"});
  candidates.push_back({"konsole", "-e"});
  candidates.push_back({"xterm", "-e"});
  Status last = std::unexpected(Error("no terminal found"));
  for (auto argv : candidates) {
    argv.insert(argv.end(), command.begin(), command.end());
    // Only a failed start leads to the next candidate; an ssh error inside a running terminal is
    // not noticed. If none starts, the caller gets the last candidate's error.
    last = Start(std::move(argv));
    if (last) return {};
  }
  return last;
}

Status LaunchSFTPUnchecked(const std::string& host, const std::string& user, int64_t port) {
  return OpenViaFileManager("sftp", SchemeURL("sftp", user, host, port, 22));
}

Status LaunchService(const std::string& host, int64_t port, const std::string& proto) {
  if (!ValidHost(host)) return std::unexpected(Error("invalid host " + Quote(host)));
  if (!ValidPort(port)) return std::unexpected(Error(fmt::format("invalid port {}", port)));
  auto st = LaunchServiceUnchecked(host, port, proto);
  if (!st) {
    // proto has passed no check at this point, so it is escaped for the log, while host has been
    // through ValidHost.
    logging::Errorf(kArea, "LaunchService {} {}:{}: {}", EscapeLogText(proto), host, port, st.error().text());
    return st;
  }
  logging::Debugf(kArea, "LaunchService {} {}:{}", proto, host, port);
  return {};
}

namespace {

// Reports the first failing check in the order host, user, port. Its callers return that error
// before they start or log anything.
Status CheckUserTarget(const std::string& host, const std::string& user, int64_t port) {
  if (!ValidHost(host)) return std::unexpected(Error("invalid host " + Quote(host)));
  if (!ValidUser(user)) return std::unexpected(Error("invalid user " + Quote(user)));
  if (!ValidPort(port)) return std::unexpected(Error(fmt::format("invalid port {}", port)));
  return {};
}

}  // namespace

Status LaunchSSH(const std::string& host, const std::string& user, int64_t port) {
  if (auto st = CheckUserTarget(host, user, port); !st) return st;
  auto st = LaunchSSHUnchecked(host, user, port);
  if (!st) {
    logging::Errorf(kArea, "LaunchSSH {}@{}:{}: {}", user, host, port, st.error().text());
    return st;
  }
  logging::Debugf(kArea, "LaunchSSH {}@{}:{}", user, host, port);
  return {};
}

Status LaunchSFTP(const std::string& host, const std::string& user, int64_t port) {
  if (auto st = CheckUserTarget(host, user, port); !st) return st;
  auto st = LaunchSFTPUnchecked(host, user, port);
  if (!st) {
    logging::Errorf(kArea, "LaunchSFTP {}@{}:{}: {}", user, host, port, st.error().text());
    return st;
  }
  logging::Debugf(kArea, "LaunchSFTP {}@{}:{}", user, host, port);
  return {};
}

Status LaunchFTP(const std::string& host, const std::string& user, int64_t port) {
  if (auto st = CheckUserTarget(host, user, port); !st) return st;
  // Built once so that the log shows exactly the address that was opened; it holds no password.
  const std::string url = SchemeURL("ftp", user, host, port, 21);
  auto st = LaunchFTPURL(url);
  if (!st) {
    logging::Errorf(kArea, "LaunchFTP {}: {}", url, st.error().text());
    return st;
  }
  logging::Debugf(kArea, "LaunchFTP {}", url);
  return {};
}

Status LaunchRTSP(const std::string& host, int64_t port, const std::string& path, const std::string& user,
                  const std::string& password) {
  if (!ValidHost(host)) return std::unexpected(Error("invalid host " + Quote(host)));
  if (!ValidPort(port)) return std::unexpected(Error(fmt::format("invalid port {}", port)));
  if (!ValidStreamPath(path)) return std::unexpected(Error("invalid stream path " + Quote(path)));
  // The user is optional for a camera, so an empty one skips the check and leaves the credentials
  // out of the address.
  if (!user.empty() && !ValidUser(user)) return std::unexpected(Error("invalid user " + Quote(user)));
  const std::string url = RTSPURL(host, port, path, user, password);
  {
    std::lock_guard lock(RememberMutex());
    // Runs before the open and whatever its result, even with an empty user or password. The lock
    // is held during the call, so the callback must not call SetRememberCameraPassword, which
    // takes the same mutex.
    if (Remember()) Remember()(host, password);
  }
  auto st = OpenURL(url);
  if (!st) {
    // The address contains the password, so both the log and the caller get the masked error.
    Error redacted = RedactURL(st.error(), url, password);
    logging::Errorf(kArea, "LaunchRTSP rtsp://{}:{}{}: {}", host, port, path, redacted.text());
    return std::unexpected(redacted);
  }
  logging::Debugf(kArea, "LaunchRTSP rtsp://{}{}:{}{}", user.empty() ? "" : user + "@", host, port, path);
  return {};
}

// An empty function turns remembering off, as LaunchRTSP tests it before calling.
void SetRememberCameraPassword(RememberPassword fn) {
  std::lock_guard lock(RememberMutex());
  Remember() = std::move(fn);
}

bool RTSPAvailable() { return !HandlerFor("rtsp").empty(); }
bool VNCAvailable() { return !HandlerFor("vnc").empty(); }
bool RDPAvailable() {
  bool ok = !HandlerFor("rdp").empty();
  logging::Debugf(kArea, "RDPAvailable: {}", ok);
  return ok;
}
// Needs no handler lookup because LaunchSFTP can fall back to a file manager.
bool SFTPAvailable() { return true; }

// Tries all ports at once, so the wait is near one 1.5 second time-out instead of one per port.
// Results come in the order the connections succeed, and a port listed twice can appear twice.
// More than 64 ports give an empty result, not a shortened one, which bounds the number of
// threads.
std::vector<int64_t> OpenPorts(const std::string& host, const std::vector<int64_t>& ports) {
  std::vector<int64_t> open;
  if (!ValidHost(host) || ports.size() > 64) return open;
  std::mutex mu;
  {
    // Leaving this inner block joins the threads, so open is complete before it is returned and mu
    // outlives its users.
    std::vector<std::jthread> probes;
    for (int64_t port : ports) {
      if (!ValidPort(port)) continue;
      // port is captured by value because the loop variable changes while the threads run.
      probes.emplace_back([&, port] {
        auto fd = hostnet::DialTCP4(host, static_cast<uint16_t>(port), std::chrono::milliseconds(1500));
        if (!fd) return;
        // The lock is taken after the dial, so slow connections do not hold each other up.
        std::lock_guard lock(mu);
        open.push_back(port);
      });
    }
  }
  return open;
}

}  // namespace palvenor::uilaunch
