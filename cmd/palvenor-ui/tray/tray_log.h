// The tray's failure lines: one plain line each on standard error, after
// the local date and time ("2026/01/05 09:03:07 "). None stops the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace palvenor::tray {

void LogLine(std::string text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces the output (tests); fn gets the text without the time prefix.
// nullptr restores standard error.
void SetLogOutputForTesting(std::function<void(std::string_view text)> fn);

}  // namespace palvenor::tray
