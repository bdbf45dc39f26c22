// Makes sure a GNOME desktop can show the tray icon: GNOME Shell shows
// status-notifier icons only through its AppIndicator support extension,
// which this enables for the user when it is installed but off.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/system/runner.h"

namespace palvenor::ui {

// The AppIndicator support extension's identifier: its directory name and
// its entry in the enabled-extension list.
inline constexpr std::string_view kAppIndicatorExtension = "appindicatorsupport@rgcjonas.gmail.com";

struct TrayHostEnv {
  std::function<bool(const std::string& program)> on_path;
  std::function<bool(const std::string& dir)> dir_exists;
  std::string home;
};

// The real search path, file system and $HOME.
TrayHostEnv RealTrayHostEnv();

// Whether XDG_CURRENT_DESKTOP names a GNOME-like desktop ("GNOME", "Unity"
// or "Pantheon" anywhere in it, case-sensitive).
bool IsGnomeLike(std::string_view xdg_current_desktop);

// The texts between single quotes.
std::vector<std::string> QuotedItems(std::string_view text);

// The enabled-extension list with id added, as gsettings takes it:
// "['a', 'b', 'id']".
std::string ListWith(const std::vector<std::string>& items, std::string_view id);

void EnsureTrayHost(system::Runner& runner, const TrayHostEnv& env);

}  // namespace palvenor::ui
