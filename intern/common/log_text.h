// Text that came from outside (a peer's request or packet, the hub, the
// central service) made safe for one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palvenor {

// Control characters (below 0x20 and 0x7f) and backslashes are written as
// escapes ("\n", "\t", "\\", "\x1b"), so outside text cannot start a log
// line of its own or move the terminal's cursor; text beyond max bytes is cut
// and "..." appended.
std::string EscapeLogText(std::string_view text, std::size_t max = 4096);

}  // namespace palvenor
