#pragma once

#include <string_view>
#include <vector>

namespace palvenor::doctor {

// The lines of a tool's output, views into `text`; a trailing newline gives
// a last empty line, as the listings are read line by line.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace palvenor::doctor
