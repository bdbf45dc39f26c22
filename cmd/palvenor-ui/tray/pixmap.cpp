#include "cmd/palvenor-ui/tray/pixmap.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "cmd/palvenor-ui/tray/tray_log.h"

namespace palvenor::tray {
namespace {

// The top 8 bits of a 16-bit colour premultiplied by a 16-bit alpha, from
// the 8-bit straight values that gdk-pixbuf holds.
uint8_t Premultiplied(uint8_t colour, uint8_t alpha) {
  uint32_t c16 = colour * 0x101u, a16 = alpha * 0x101u;
  return static_cast<uint8_t>((c16 * a16 / 0xffffu) >> 8);
}

}  // namespace

Pixmap ConvertToPixels(std::span<const uint8_t> data, const LogOutput& log) {
  if (data.empty()) return {};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &err);
  // Close even after a failed write, so the loader is finished; the first
  // error is the one reported.
  GError* close_err = nullptr;
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : &close_err) && ok;
  if (close_err != nullptr) g_error_free(close_err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb == nullptr || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pb) != 8) {
    Logf(log, "Failed to read icon format {}", err != nullptr ? err->message : "not an 8-bit RGB image");
    if (err != nullptr) g_error_free(err);
    g_object_unref(loader);
    return {};
  }
  Pixmap px;
  px.width = gdk_pixbuf_get_width(pb);
  px.height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* base = gdk_pixbuf_read_pixels(pb);
  px.pixels.reserve(static_cast<size_t>(px.width) * px.height * 4);
  for (int y = 0; y < px.height; ++y) {
    const guchar* p = base + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < px.width; ++x, p += channels) {
      uint8_t a = has_alpha ? p[3] : 0xff;
      px.pixels.push_back(a);
      px.pixels.push_back(Premultiplied(p[0], a));
      px.pixels.push_back(Premultiplied(p[1], a));
      px.pixels.push_back(Premultiplied(p[2], a));
    }
  }
  g_object_unref(loader);
  return px;
}

}  // namespace palvenor::tray
