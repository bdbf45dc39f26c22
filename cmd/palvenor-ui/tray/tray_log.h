// The tray's failure lines: one plain line each, by default on standard
// error after the local date and time ("2026/01/05 09:03:07 "). None stops
// the program. The tray and the icon conversion take where their lines go
// as a part of their own, so a test hands in its own sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace palvenor::tray {

// Gets each line's text without the time prefix.
using LogOutput = std::function<void(std::string_view text)>;

// The default output: the line on standard error after the local date and
// time.
void WriteToStderr(std::string_view text);

template <typename... Args>
void Logf(const LogOutput& out, fmt::format_string<Args...> f, Args&&... args) {
  const std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (out) {
    out(text);
  } else {
    WriteToStderr(text);
  }
}

}  // namespace palvenor::tray
