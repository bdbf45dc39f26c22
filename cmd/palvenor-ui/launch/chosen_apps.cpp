/*
 * Decides which program opens a URL and keeps the user's choices in a small JSON file. OpenURL()
 * asks ChosenApp() first and hands the URL to the desktop when there is no usable choice; the
 * desktop's handler is looked up by running gio and then xdg-mime. ChooseApp() and
 * ResetChosenApp() load the whole file, change one entry and write it back under one mutex.
 * Choices are kept under the folded scheme, so http and https share one entry. Nothing is cached:
 * each lookup reads the file again.
 */
#include "cmd/palvenor-ui/launch/chosen_apps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "intern/atomic/atomic.h"
#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::uilaunch {
namespace {

constexpr std::string_view kArea = "ui";
// Limits the handler queries made through RunTool(). Applications that are opened are started
// detached and have no limit.
constexpr auto kToolTimeout = std::chrono::seconds(5);

// Guards the store file: reads and read-change-write sequences.
std::mutex& StoreMutex() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive:
  // LoadLaunchApps() and SaveLaunchApps() leave locking to their callers, while ChosenApp() takes
  // it itself and must not be called with it held.
  static std::mutex mu;
  return mu;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates dir and its missing parents with mode 0700.
Status MakeDirs(const std::string& dir) {
  // Grows the path by one component per turn: "/a/b" makes "/a" and then "/a/b". The search starts
  // at pos + 1, which passes over the leading slash. A directory that exists already is accepted
  // and keeps its mode.
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(Error("mkdir " + part + ": " + ErrnoText(errno)));
  }
  return {};
}

Result<system::CommandResult> RunTool(std::vector<std::string> argv) {
  return system::GetRunner().Run({.argv = std::move(argv), .timeout = kToolTimeout});
}

// Holds folded names, so "https" is missing on purpose: it has become "http" before the lookup.
constexpr std::string_view kChoosable[] = {"http", "ftp", "rtsp", "sftp", "vnc"};
// The order of the rows that GetServiceApps() returns.
constexpr std::string_view kListed[] = {"http", "ftp", "sftp", "rtsp", "vnc"};

}  // namespace

std::string FoldScheme(std::string_view scheme) {
  std::string s = Lower(scheme);
  return s == "https" ? "http" : s;
}

// Keeps the case as written; callers fold it where they compare. "://x" and a text without "://"
// both give "".
std::string URLScheme(std::string_view url) {
  size_t i = url.find("://");
  if (i == std::string_view::npos || i == 0) return "";
  return std::string(url.substr(0, i));
}

// Fills out as it goes, so after false its fields may be partly set and must not be used.
bool ParseURL(std::string_view url, URLParts& out) {
  size_t i = url.find("://");
  if (i == std::string_view::npos || i == 0) return false;
  out.scheme = std::string(url.substr(0, i));
  for (char c : out.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = url.substr(i + 3);
  // The authority ends at the first "/", "?" or "#", or at the end of the text. Cutting it first
  // keeps an "@" or ":" in the path from being taken for part of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" counts, so a user part that itself contains one is dropped whole: "a@b@h:22"
  // leaves "h:22".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host.clear();
  out.port.clear();
  // A bracketed IPv6 address has colons of its own, so the port is looked for after the "]":
  // "[::1]:5900" gives the host "::1" and the port "5900".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return false;
      out.port = std::string(authority.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  // An empty port passes, so "h:" is read like "h". "h:59x" is refused. The value is not checked
  // against a range.
  return std::ranges::all_of(out.port, [](unsigned char c) { return std::isdigit(c); });
}

std::string LaunchAppsFile() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (!base.empty()) {
    // A relative XDG_CONFIG_HOME means no directory at all; HOME is not tried in its place.
    // Callers treat "" as having no store.
    if (base.front() != '/') return "";
  } else {
    std::string home = Env("HOME");
    if (home.empty()) return "";
    base = home + "/.config";
  }
  return base + "/Palvenor/launch-apps.json";
}

std::map<std::string, std::string> LoadLaunchApps() {
  std::map<std::string, std::string> apps;
  const std::string file = LaunchAppsFile();
  if (file.empty()) return apps;
  std::ifstream in(file);
  if (!in) return apps;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object,
  // and so reads as an empty store.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return apps;
  // Entries that are not texts are skipped, and the next save drops them from the file.
  for (const auto& [k, v] : doc.items())
    if (v.is_string()) apps[k] = v.get<std::string>();
  return apps;
}

Status SaveLaunchApps(const std::map<std::string, std::string>& apps) {
  const std::string file = LaunchAppsFile();
  if (file.empty()) return std::unexpected(Error("no user config directory"));
  if (auto st = MakeDirs(file.substr(0, file.rfind('/'))); !st) return st;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : apps) doc[k] = v;
  return atomic::WriteFile(file, doc.dump(2), 0600);
}

std::string ChosenApp(std::string_view scheme) {
  std::string path;
  {
    // The lock covers just the read of the store; the check of the chosen path runs without it.
    std::lock_guard lock(StoreMutex());
    auto apps = LoadLaunchApps();
    if (auto it = apps.find(FoldScheme(scheme)); it != apps.end()) path = it->second;
  }
  // A choice whose file has gone is ignored but stays in the store, so it works again once the
  // file is back.
  if (path.empty() || !FileExists(path)) return "";
  return path;
}

std::string ParseGioMime(std::string_view out) {
  std::string_view first = out.substr(0, out.find('\n'));
  // Takes the text after the last colon of the first line: "Default application for “x”:
  // a.desktop" gives "a.desktop". A line without a colon means that there is no handler.
  size_t colon = first.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string name(Trim(first.substr(colon + 1)));
  if (!name.ends_with(".desktop")) return "";
  return name;
}

std::string OSHandlerFor(std::string_view scheme) {
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  auto gio = RunTool({"gio", "mime", mime});
  // A gio run that succeeded is final even when it names no handler. xdg-mime is asked only when
  // gio could not run or failed.
  if (gio && gio->ok()) return ParseGioMime(gio->out);
  auto query = RunTool({"xdg-mime", "query", "default", mime});
  if (query && query->ok()) return std::string(Trim(query->out));
  return "";
}

std::string HandlerFor(std::string_view scheme) {
  std::string chosen = ChosenApp(scheme);
  return chosen.empty() ? OSHandlerFor(scheme) : chosen;
}

std::string ExeArg(const std::string& url) {
  URLParts u;
  if (!ParseURL(url, u) || Lower(u.scheme) != "vnc" || u.host.empty()) return url;
  return u.host + "::" + (u.port.empty() ? "5900" : u.port);
}

Status StartApp(const std::string& exe, const std::string& url) {
  auto pid = system::StartDetached({exe, ExeArg(url)});
  if (!pid) return std::unexpected(pid.error());
  return {};
}

Status OSOpenURL(const std::string& url) {
  std::string scheme = URLScheme(url);
  if (!scheme.empty()) {
    std::string lower = Lower(scheme);
    // xdg-open is not waited for, so its failure to find a handler would go unnoticed; the check
    // lets the caller get an error instead. Web schemes and texts without a scheme skip it.
    if (lower != "http" && lower != "https" && OSHandlerFor(scheme).empty())
      return std::unexpected(Error(fmt::format("no application is registered for {}://", scheme)));
  }
  auto pid = system::StartDetached({"xdg-open", url});
  if (!pid) return std::unexpected(pid.error());
  return {};
}

Status OpenURL(const std::string& url) {
  std::string scheme = URLScheme(url);
  if (!scheme.empty()) {
    if (std::string exe = ChosenApp(scheme); !exe.empty()) return StartApp(exe, url);
  }
  return OSOpenURL(url);
}

std::string OSAppName(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The last dot must come after the last slash, so a dot in a directory name is not taken for an
  // ending.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  if (path.substr(dot) != ".desktop") return "";
  std::vector<std::string> candidates;
  if (!path.empty() && path.front() == '/') {
    candidates.push_back(path);
  } else {
    // The user's own entries come first, so they take precedence over system-wide ones of the same
    // name.
    candidates = {Env("HOME") + "/.local/share/applications/" + path, "/usr/local/share/applications/" + path,
                  "/usr/share/applications/" + path, "/var/lib/flatpak/exports/share/applications/" + path,
                  "/var/lib/snapd/desktop/applications/" + path};
  }
  for (const auto& file : candidates) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      // Gives up on a file with an overlong line, which a desktop entry is not expected to have.
      if (line.size() > 64 * 1024) break;
      // The first "Name=" line wins. Translated names such as "Name[de]=" do not match.
      if (line.size() >= 5 && line.starts_with("Name=")) return std::string(Trim(std::string_view(line).substr(5)));
    }
    // The first file that opens decides: without a name in it, the later directories are not tried
    // and AppName() falls back to the file name.
    return "";
  }
  return "";
}

std::string AppName(const std::string& path) {
  if (std::string name = OSAppName(path); !name.empty()) return name;
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string lower = Lower(base);
  // The ending is compared in lower case but cut from the original, so "Viewer.EXE" gives
  // "Viewer".
  for (std::string_view ending : {".exe", ".app", ".desktop"}) {
    if (lower.ends_with(ending)) return base.substr(0, base.size() - ending.size());
  }
  return base;
}

Status ValidApp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error("stat " + path + ": " + ErrnoText(errno)));
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Directories normally carry execute bits too, so they are ruled out separately. Any one of the
  // three bits is enough; whether this user may run the file is not asked.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0)
    return std::unexpected(Error(fmt::format("{} is not an executable", base)));
  return {};
}

Result<std::string> ChooseApp(std::string_view scheme_in, const FilePicker& pick) {
  const std::string scheme = FoldScheme(scheme_in);
  if (std::ranges::find(kChoosable, scheme) == std::end(kChoosable))
    return std::unexpected(Error(fmt::format("no app can be chosen for {}://", scheme)));
  // The dialog runs before the lock is taken, so other threads can use the store while the user
  // decides.
  auto path = pick("Choose the app that opens " + scheme + ":// links", "/usr/bin");
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::string();
  if (auto st = ValidApp(*path); !st) return std::unexpected(st.error());
  {
    std::lock_guard lock(StoreMutex());
    // Loaded anew under the lock, so that choices stored while the dialog was open are kept.
    auto apps = LoadLaunchApps();
    apps[scheme] = *path;
    if (auto st = SaveLaunchApps(apps); !st) {
      logging::Errorf(kArea, "ChooseApp {}://: {}", scheme, st.error().text());
      return std::unexpected(st.error());
    }
  }
  logging::Infof(kArea, "ChooseApp {}:// -> {}", scheme, *path);
  return AppName(*path);
}

std::vector<ServiceApp> GetServiceApps() {
  std::vector<ServiceApp> rows;
  for (std::string_view s : kListed) {
    ServiceApp row;
    row.Scheme = std::string(s);
    if (std::string chosen = ChosenApp(s); !chosen.empty()) {
      row.Path = chosen;
      row.Source = "chosen";
    } else if (s == "ftp") {
      // For ftp the desktop's handler is not asked for, even if one is registered. For sftp it is,
      // and "builtin" is used only when none is found. The other schemes keep an empty source when
      // nothing opens them.
      row.Source = "builtin";
    } else if (std::string sys = OSHandlerFor(s); !sys.empty()) {
      row.Path = sys;
      row.Source = "system";
    } else if (s == "sftp") {
      row.Source = "builtin";
    }
    if (!row.Path.empty()) {
      row.Name = AppName(row.Path);
    } else if (row.Source == "builtin") {
      row.Name = "File manager";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status ResetChosenApp(std::string_view scheme) {
  std::lock_guard lock(StoreMutex());
  auto apps = LoadLaunchApps();
  // Erasing a missing entry does nothing, and the save below then still creates or rewrites the
  // file.
  apps.erase(FoldScheme(scheme));
  // Escaped because the scheme is free text here, whereas ChooseApp() logs it only after finding
  // it in its list.
  logging::Infof(kArea, "ResetChosenApp {}://", EscapeLogText(scheme));
  return SaveLaunchApps(apps);
}

}  // namespace palvenor::uilaunch
