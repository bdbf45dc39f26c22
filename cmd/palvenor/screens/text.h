// Column padding for the screens. Widths count characters (code points),
// not bytes, so a name with accents or "…" lines up like a plain one;
// longer texts are never cut here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palvenor::screens {

// Number of code points of a UTF-8 text (a stray byte counts as one).
size_t CodePoints(std::string_view s);
// s followed by blanks up to width characters ("%-*s").
std::string PadRight(std::string_view s, size_t width);
// Blanks then s, up to width characters ("%*s").
std::string PadLeft(std::string_view s, size_t width);
// s when it has at most max bytes, else its first max-1 bytes (fewer when
// that would split a character) and "…".
std::string CutBytes(std::string_view s, size_t max);

}  // namespace palvenor::screens
