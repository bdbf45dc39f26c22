// The tray icon's images: the logo in colour while the agent runs and in
// grey while it does not, embedded in the program. GNOME-like desktops draw
// tray icons small and monochrome, so there one 22x22 image serves both
// states.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace palvenor::ui {

inline constexpr std::string_view kOnlineIcon = "resources/palvenor-margin-256.png";
inline constexpr std::string_view kOfflineIcon = "resources/palvenor-margin-offline-256.png";
inline constexpr std::string_view kSmallIcon = "resources/palvenor-22.png";

// PNG bytes; empty when the image could not be read.
struct TrayIcons {
  std::vector<uint8_t> online;
  std::vector<uint8_t> offline;

  // The image for an agent state text: online for exactly "Running".
  const std::vector<uint8_t>& ForState(std::string_view agent) const {
    return agent == "Running" ? online : offline;
  }
};

// Reads one file of the embedded resource tree (a path as above); nullopt
// when it is missing.
using IconReader = std::function<std::optional<std::vector<uint8_t>>(std::string_view path)>;

// The program's embedded icons.
std::optional<std::vector<uint8_t>> ReadEmbeddedIcon(std::string_view path);

// Reads both icons once. A missing icon leaves an empty image and a debug
// line; on a GNOME-like desktop (XDG_CURRENT_DESKTOP) both become the small
// image when it can be read.
TrayIcons ReadTrayIcons(std::string_view xdg_current_desktop, const IconReader& read = ReadEmbeddedIcon);

}  // namespace palvenor::ui
