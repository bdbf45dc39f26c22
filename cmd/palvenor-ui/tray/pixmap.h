// Icon images for the tray host: an encoded image (PNG) becomes the
// StatusNotifierItem pixmap, ARGB32 in network byte order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cmd/palvenor-ui/tray/tray_log.h"

namespace palvenor::tray {

// One icon pixmap, D-Bus type (iiay): four bytes a pixel (alpha, red, green,
// blue; the colours premultiplied by alpha), rows from the top, pixels from
// the left.
struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  friend bool operator==(const Pixmap&, const Pixmap&) = default;
};

// Decodes data with gdk-pixbuf at its own size. No bytes give the empty
// pixmap; bytes that are no image give it too, after one log line.
Pixmap ConvertToPixels(std::span<const uint8_t> data, const LogOutput& log = WriteToStderr);

}  // namespace palvenor::tray
