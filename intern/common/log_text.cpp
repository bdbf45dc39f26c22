/*
 * Escapes text byte by byte after cutting it to max bytes.
 */
#include "intern/common/log_text.h"

#include <fmt/format.h>

namespace palvenor {

std::string EscapeLogText(std::string_view text, std::size_t max) {
  bool cut = text.size() > max;
  // The limit counts input bytes, so escapes and the closing "..." can make the result longer than
  // max.
  if (cut) text = text.substr(0, max);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubled so that a backslash followed by "n" in the input stays distinct from an escaped
      // newline.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace palvenor
