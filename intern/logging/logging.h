// The process-wide levelled logger.
//
// Every line carries a level and an area: the message starts with the area
// and " - ". Info, warning and error lines are always written (above the
// threshold); debug and trace lines only for areas the user enabled, and the
// area test runs before anything is formatted.
//
// Never pass a secret to a log call: no private key, account token,
// password, webhook key, or request/response body that may hold one. Log the
// fact ("login failed: 401"), not the data. Later code must keep to this.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::logging {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// One log entry before formatting.
struct Entry {
  Time time;
  int level = static_cast<int>(Level::Info);
  std::string message;
};

// The fixed line layout that the log viewers read:
// "2026-01-05T09:03:07.045Z [I] startup - Service ready\n". Milliseconds are
// cut, not rounded; a level outside the table prints "[]".
struct TsMsgFormatter {
  static std::string Format(const Entry& entry);
};

// The 19 areas that "all areas" means, in their canonical order.
const std::vector<std::string>& CanonicalAreas();

// Sets up the outputs and the level: standard output alone when path is
// empty, else standard output and the size-rotated file at path (10 MB,
// 3 gzip backups, 28 days, mode 0644).
void EnableLogging(const std::string& path, Level level);
// Threshold from a level name ("trace", "debug", "info", "warn"/"warning",
// "error"; anything else is info) and the enabled areas (see the rules in
// logging.cpp).
void UpdateSettings(std::string_view level_name, const std::vector<std::string>& areas);
// Rotates the log file now; "log rotator not initialized" without a file.
Status ClearLogFile();
// Back to standard output alone (the daemon's stop).
void ResetOutput();

// The logger's own name parsing: case-insensitive, panic and fatal
// accepted, info for anything else.
Level ParseLevel(std::string_view name);
Level Threshold();
void SetThreshold(Level level);
// The enabled areas; empty when unset.
std::vector<std::string> EnabledAreas();
bool AreaEnabled(std::string_view area);
bool LevelEnabled(Level level);

// Writes one line (message as given, no area added) when level passes.
void Write(Level level, std::string message);

// Sends every line to fn instead of the outputs (standard output or error
// and the log file); fn gets whole formatted lines, one at a time. nullptr
// gives the outputs back. The logger is one per process, so the sink is too:
// a program that keeps or drops the lines itself installs it at its start
// (the fuzz targets drop them), and a test installs it for its run and
// removes it at its end (testutil::LogCapture does both).
void SetSink(std::function<void(std::string_view line)> fn);

// Gated by area and level.
void Debug(std::string_view area, std::string_view text);
void Trace(std::string_view area, std::string_view text);

template <typename... Args>
void Debugf(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  if (!LevelEnabled(Level::Debug) || !AreaEnabled(area)) return;
  Write(Level::Debug, fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Tracef(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  if (!LevelEnabled(Level::Trace) || !AreaEnabled(area)) return;
  Write(Level::Trace, fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  if (!LevelEnabled(Level::Info)) return;
  Write(Level::Info, fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  if (!LevelEnabled(Level::Warning)) return;
  Write(Level::Warning, fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  if (!LevelEnabled(Level::Error)) return;
  Write(Level::Error, fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}
// Writes the line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string message);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view area, fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format("{} - ", area) + fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace palvenor::logging
