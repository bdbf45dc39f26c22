// The desktop program's entry: the one-shot sub-commands ("log", "build",
// "launch-check") and the desktop mode with its single-instance lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palvenor::ui {

// When this variable equals "true" the desktop mode runs without the
// single-instance lock (a build run beside a running program).
inline constexpr std::string_view kBuildModeEnv = "PALVENOR_UI_BUILD_MODE";

// args are the whole command line, the program's name first; returns the
// exit status. Only the first argument selects a sub-command, matched
// exactly in lower case; anything else starts the desktop mode.
int Main(const std::vector<std::string>& args);

// The desktop mode: log file, stores, lock (retried for 3 s), self-upgrade
// watch, then the life cycle. 1 when another instance holds the lock.
int RunDesktop(const std::vector<std::string>& args);

// The word "open" (exact) anywhere after the program's name.
bool OpenRequested(const std::vector<std::string>& args);

}  // namespace palvenor::ui
