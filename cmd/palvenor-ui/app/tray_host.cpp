/*
 * Adds the AppIndicator extension to the user's list of enabled GNOME extensions. EnsureTrayHost
 * looks for the tools and the extension through TrayHostEnv, reads the list with gsettings, takes
 * it apart with QuotedItems and writes it back through ListWith. It does not ask which desktop is
 * running; IsGnomeLike answers that separately.
 */
#include "cmd/palvenor-ui/app/tray_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "intern/logging/logging.h"

namespace palvenor::ui {

TrayHostEnv RealTrayHostEnv() {
  TrayHostEnv env;
  env.on_path = [](const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty entry, as in "/usr/bin::/bin", means the current directory to a shell; here it is
      // skipped.
      if (dir.empty()) continue;
      if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
  };
  env.dir_exists = [](const std::string& dir) {
    std::error_code ec;
    // The error_code overload gives false for an unreadable or missing path instead of throwing.
    return std::filesystem::is_directory(dir, ec);
  };
  const char* home = std::getenv("HOME");
  env.home = home ? home : "";
  return env;
}

bool IsGnomeLike(std::string_view desktop) {
  for (std::string_view name : {"GNOME", "Unity", "Pantheon"}) {
    if (desktop.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// Skips whatever stands outside the quotes, so the typed empty list "@as []" gives no items. An
// opening quote without a partner ends the scan.
std::vector<std::string> QuotedItems(std::string_view text) {
  std::vector<std::string> out;
  for (size_t open = text.find('\''); open != std::string_view::npos; open = text.find('\'')) {
    auto close = text.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(open + 1, close - open - 1));
    text = text.substr(close + 1);
  }
  return out;
}

std::string ListWith(const std::vector<std::string>& items, std::string_view id) {
  std::string out = "[";
  for (const auto& item : items) out += "'" + item + "', ";
  out += "'" + std::string(id) + "']";
  return out;
}

void EnsureTrayHost(system::Runner& runner, const TrayHostEnv& env) {
  if (!env.on_path("gsettings")) return;
  const std::string id(kAppIndicatorExtension);
  // Looks system-wide first, then in the user's own directory; without a home that second path
  // would start at the root.
  if (!env.dir_exists("/usr/share/gnome-shell/extensions/" + id) &&
      (env.home.empty() || !env.dir_exists(env.home + "/.local/share/gnome-shell/extensions/" + id)))
    return;
  auto got = runner.RunChecked({.argv = {"gsettings", "get", "org.gnome.shell", "enabled-extensions"},
                                .timeout = std::chrono::seconds(5)});
  // Without the current list, writing would drop the user's other extensions.
  if (!got) return;
  auto items = QuotedItems(got->out);
  if (std::find(items.begin(), items.end(), id) != items.end()) return;
  auto set = runner.RunChecked({.argv = {"gsettings", "set", "org.gnome.shell", "enabled-extensions",
                                         ListWith(items, id)},
                                .timeout = std::chrono::seconds(5)});
  if (!set) {
    logging::Warnf("ui", "tray host: enabling {}: {}", id, set.error().text());
    return;
  }
  // The setting is already stored at this point, so the result of this extra step is ignored.
  if (env.on_path("gnome-extensions")) {
    (void)runner.Run({.argv = {"gnome-extensions", "enable", id}, .timeout = std::chrono::seconds(5)});
  }
  logging::Infof("ui", "tray host: enabled GNOME extension {} for this user; the icon appears after the next login",
                 id);
}

}  // namespace palvenor::ui
