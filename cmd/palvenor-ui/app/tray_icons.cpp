/*
 * Loads the tray images from the resources compiled into the program. ReadTrayIcons goes through
 * the reader it is given, by default ReadEmbeddedIcon, and lets the small image override both
 * states on GNOME-like desktops.
 */
#include "cmd/palvenor-ui/app/tray_icons.h"

#include <gio/gio.h>

#include <string>

#include "cmd/palvenor-ui/app/tray_host.h"
#include "intern/logging/logging.h"

extern "C" GResource* palvenor_icons_get_resource(void);

namespace palvenor::ui {

std::optional<std::vector<uint8_t>> ReadEmbeddedIcon(std::string_view path) {
  const std::string full = "/app/" + std::string(path);
  GBytes* bytes = g_resource_lookup_data(palvenor_icons_get_resource(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                         nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  // The bytes belong to the GBytes, so they are copied out before the reference is dropped.
  std::vector<uint8_t> out(data, data + size);
  g_bytes_unref(bytes);
  return out;
}

TrayIcons ReadTrayIcons(std::string_view xdg_current_desktop, const IconReader& read) {
  TrayIcons icons;
  if (auto b = read(kOnlineIcon)) {
    icons.online = std::move(*b);
  } else {
    logging::Debug("ui", "cannot read icon resource");
  }
  if (auto b = read(kOfflineIcon)) {
    icons.offline = std::move(*b);
  } else {
    logging::Debug("ui", "cannot read offline icon resource");
  }
  if (IsGnomeLike(xdg_current_desktop)) {
    if (auto b = read(kSmallIcon)) {
      // Copied first, then moved: the other order would leave the online image empty.
      icons.online = *b;
      icons.offline = std::move(*b);
    }
  }
  return icons;
}

}  // namespace palvenor::ui
