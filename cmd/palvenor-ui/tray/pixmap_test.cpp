// Icon conversion: PNG bytes made by gdk-pixbuf become ARGB32 pixmaps.
#include "cmd/palvenor-ui/tray/pixmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/palvenor-ui/tray/test_png.h"
#include "cmd/palvenor-ui/tray/tray_log.h"

namespace palvenor::tray {
namespace {

// Checks that the encoder gave bytes, since an empty PNG would pass through ConvertToPixels as the
// "no bytes" case and hide the real cause.
std::vector<uint8_t> Png(uint32_t rgba, int width, int height) {
  auto png = TestPng(rgba, width, height);
  EXPECT_FALSE(png.empty());
  return png;
}

// Repeats one four-byte pixel n times: Repeat({0x80, 0x80, 0, 0}, 2) gives the eight bytes of a 1
// x 2 image.
std::vector<uint8_t> Repeat(std::vector<uint8_t> pixel, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

TEST(PixmapTest, ConvertsImagesAndRefusesBadBytes) {
  std::vector<std::string> lines;
  const LogOutput log = [&](std::string_view text) { lines.emplace_back(text); };
  const std::string junk = "this is no image";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Pixmap want;
    size_t log_lines;
  };
  // Bytes are wanted as alpha, red, green, blue. For 0xff000080 alpha is 128, so red becomes 255 *
  // 128 / 255 = 128, or 0x80.
  const Case cases[] = {
      {"opaque red", Png(0xff0000ff, 1, 1), {1, 1, {0xff, 0xff, 0x00, 0x00}}, 0},
      {"transparent", Png(0x00000000, 2, 1), {2, 1, Repeat({0, 0, 0, 0}, 2)}, 0},
      {"half-transparent red is premultiplied", Png(0xff000080, 1, 2), {1, 2, Repeat({0x80, 0x80, 0, 0}, 2)}, 0},
      {"opaque green keeps its size", Png(0x00ff00ff, 3, 2), {3, 2, Repeat({0xff, 0, 0xff, 0}, 6)}, 0},
      {"no bytes", {}, {}, 0},
      {"bad bytes", std::vector<uint8_t>(junk.begin(), junk.end()), {}, 1},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_EQ(ConvertToPixels(c.bytes, log), c.want) << c.name;
    // ASSERT rather than EXPECT, because lines[0] below may only be read when a line was logged.
    ASSERT_EQ(lines.size(), c.log_lines) << c.name;
    if (c.log_lines == 1) {
      EXPECT_TRUE(lines[0].starts_with("Failed to read icon format ")) << lines[0];
    }
  }
}

}  // namespace
}  // namespace palvenor::tray
