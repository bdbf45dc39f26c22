#include "cmd/palvenor-ui/app/tray_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "intern/logging/logging.h"

namespace palvenor::ui {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  bool has_colour = false;     // some opaque pixel with R, G, B not all equal
  bool corner_clear = false;   // the top-left pixel fully transparent
};

// An image that cannot be decoded or has no alpha channel leaves the defaults, so its width stays
// 0 and the size checks catch it.
Decoded Decode(const std::vector<uint8_t>& png) {
  Decoded d;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The loader has to be closed before its image is complete, and closing also reports truncated
  // data.
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb != nullptr && gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4) {
    d.width = gdk_pixbuf_get_width(pb);
    d.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    // Pixels are four bytes in the order R, G, B, A, so index 3 is the first pixel's alpha.
    d.corner_clear = px[3] == 0;
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        // Rows may be padded, so they are stepped by the stride and not by width times 4.
        const guchar* p = px + y * stride + x * 4;
        if (p[3] == 255 && !(p[0] == p[1] && p[1] == p[2])) d.has_colour = true;
      }
    }
  }
  // The loader owns the pixbuf, so it is released only after the pixels were read.
  g_object_unref(loader);
  return d;
}

TEST(TrayIconsTest, EmbeddedImagesAreTheLogoInColourGreyAndSmall) {
  const TrayIcons plain = ReadTrayIcons("KDE");
  const Decoded online = Decode(plain.online);
  const Decoded offline = Decode(plain.offline);
  EXPECT_EQ(online.width, 256);
  EXPECT_EQ(online.height, 256);
  EXPECT_TRUE(online.has_colour);
  EXPECT_TRUE(online.corner_clear) << "the logo keeps a transparent margin";
  // The width also guards the next check: an image that failed to decode would count as having no
  // colour.
  EXPECT_EQ(offline.width, 256);
  EXPECT_FALSE(offline.has_colour) << "the offline logo is grey";
  EXPECT_TRUE(offline.corner_clear);
  // Compares addresses, since ForState returns a reference to the stored image and not a copy.
  EXPECT_EQ(&plain.ForState("Running"), &plain.online);
  for (const char* state : {"Stopped", "running", "Running ", ""}) EXPECT_EQ(&plain.ForState(state), &plain.offline);

  // A distribution prefix before GNOME still counts: one small image for
  // both states.
  const TrayIcons gnome = ReadTrayIcons("ubuntu:GNOME");
  EXPECT_EQ(Decode(gnome.online).width, 22);
  EXPECT_EQ(gnome.online, gnome.offline);
}

TEST(TrayIconsTest, MissingImagesLeaveEmptyImagesAndDebugLines) {
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  // The missing-image messages are debug lines, so that level must be on for "ui" or the sink
  // would see none.
  logging::UpdateSettings("debug", {"ui"});
  struct Case {
    std::string desktop;
    std::map<std::string_view, std::vector<uint8_t>> files;
    std::vector<uint8_t> online, offline;
    size_t debug_lines;
  };
  const std::vector<uint8_t> big{1}, grey{2}, small{3};
  const std::vector<Case> cases = {
      {"KDE", {{kOfflineIcon, grey}, {kSmallIcon, small}}, {}, grey, 1},
      {"KDE", {{kOnlineIcon, big}}, big, {}, 1},
      {"KDE", {}, {}, {}, 2},
      // The small image replaces both, even ones that could not be read.
      {"GNOME", {{kSmallIcon, small}}, small, small, 2},
      // Without the small image a GNOME desktop keeps the two large ones.
      {"GNOME", {{kOnlineIcon, big}, {kOfflineIcon, grey}}, big, grey, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    lines.clear();
    TrayIcons got = ReadTrayIcons(c.desktop, [&](std::string_view path) -> std::optional<std::vector<uint8_t>> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.online, c.online) << i;
    EXPECT_EQ(got.offline, c.offline) << i;
    EXPECT_EQ(lines.size(), c.debug_lines) << i;
    // Both messages share this beginning, for the online and the offline image.
    for (const auto& l : lines) EXPECT_NE(l.find("[D] ui - cannot read "), std::string::npos) << l;
  }
  // Level and sink are global, and the sink refers to the local vector, so both are put back
  // before the test ends.
  logging::UpdateSettings("info", {});
  logging::SetSink(nullptr);
}

}  // namespace
}  // namespace palvenor::ui
