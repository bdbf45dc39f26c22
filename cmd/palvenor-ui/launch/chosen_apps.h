// Which local application opens a URL of a given scheme: one the user chose
// in this program (kept in "launch-apps.json" under the user's
// configuration directory), else the desktop's default handler, reached
// through xdg-open. Also the display names of applications and the three
// page methods of the "Default Apps" page.
//
// Every program runs from an argument vector, never through a shell, and
// no URL or argument vector is written to the log.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::uilaunch {

// One row of the "Default Apps" list.
struct ServiceApp {
  std::string Scheme;
  std::string Name;
  std::string Path;
  std::string Source;  // "chosen", "system", "builtin" or ""
};

// $XDG_CONFIG_HOME (absolute only), else $HOME/.config, then
// "Palvenor/launch-apps.json"; empty when there is no such directory.
std::string LaunchAppsFile();
// The store: scheme to executable path. Missing, unreadable or malformed
// files read as empty.
std::map<std::string, std::string> LoadLaunchApps();
// Writes the store: directories 0700, the file 0600, replaced atomically.
Status SaveLaunchApps(const std::map<std::string, std::string>& apps);

// Lower case, with "https" folded into "http".
std::string FoldScheme(std::string_view scheme);

// The chosen executable for the scheme while a file exists there, else "".
std::string ChosenApp(std::string_view scheme);
// The desktop's default handler (a desktop-entry file name), else "".
std::string OSHandlerFor(std::string_view scheme);
// ChosenApp, else OSHandlerFor.
std::string HandlerFor(std::string_view scheme);

// Opens url with the chosen application, else through the desktop.
Status OpenURL(const std::string& url);
// Starts exe with the one argument ExeArg(url), not waited for.
Status StartApp(const std::string& exe, const std::string& url);
// "host::port" (5900 without a port) for a vnc URL with a host, else url.
std::string ExeArg(const std::string& url);
// xdg-open, after checking that a non-web scheme has a registered handler.
Status OSOpenURL(const std::string& url);
// The handler named on gio's first output line, when it ends in ".desktop".
std::string ParseGioMime(std::string_view out);

// The display name of an executable path or a desktop-entry file name.
std::string AppName(const std::string& path);
// The "Name=" of a desktop entry, else "".
std::string OSAppName(const std::string& path);
// A file (links followed) that is not a directory and has an execute bit.
Status ValidApp(const std::string& path);

// Shows the open-file dialog; an empty path means it was cancelled.
using FilePicker = std::function<Result<std::string>(const std::string& title, const std::string& dir)>;

// Lets the user pick the application for a scheme and stores it; answers
// its display name ("" when the dialog was cancelled).
Result<std::string> ChooseApp(std::string_view scheme, const FilePicker& pick);
// One row for each of http, ftp, sftp, rtsp and vnc.
std::vector<ServiceApp> GetServiceApps();
// Forgets the choice for a scheme (the store is written in every case).
Status ResetChosenApp(std::string_view scheme);

// The pieces of a URL that the launchers need.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;  // "" when none
};
// Parses "scheme://[userinfo@]host[:port][/...]"; false for anything else.
bool ParseURL(std::string_view url, URLParts& out);
// The text before "://" when "://" comes after the first character.
std::string URLScheme(std::string_view url);

}  // namespace palvenor::uilaunch
