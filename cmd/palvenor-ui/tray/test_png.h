// Test images: a PNG of one colour made by gdk-pixbuf.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

namespace palvenor::tray {

// A width x height PNG filled with rgba (0xRRGGBBAA, straight alpha).
inline std::vector<uint8_t> TestPng(uint32_t rgba, int width, int height) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pb, rgba);
  gchar* buf = nullptr;
  gsize size = 0;
  std::vector<uint8_t> out;
  if (gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr)) out.assign(buf, buf + size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

}  // namespace palvenor::tray
