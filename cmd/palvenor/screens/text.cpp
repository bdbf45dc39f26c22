/*
 * Measures and pads text by counting UTF-8 lead bytes with their continuation bytes, while
 * CutBytes limits by bytes.
 */
#include "cmd/palvenor/screens/text.h"

namespace palvenor::screens {

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length: 0xc3 0xa9 is one character of two bytes. A sequence
    // broken off early still counts as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80) ++j;
    i += j;
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = CodePoints(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

std::string CutBytes(std::string_view s, size_t max) {
  // A max of 0 means no limit, and also keeps max - 1 below from wrapping around.
  if (s.size() <= max || max == 0) return std::string(s);
  // Never end inside a character: back up to the start of the one cut.
  size_t end = max - 1;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

}  // namespace palvenor::screens
