// Log lines captured for a test: while a LogCapture is capturing, every line
// the process-wide logger writes lands here instead of the outputs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace palvenor::testutil {

class LogCapture {
 public:
  // Does not capture until Start.
  LogCapture() = default;
  // Sets the logger's level and areas, then captures.
  LogCapture(std::string_view level, const std::vector<std::string>& areas) { Start(level, areas); }
  // Stops capturing; the logger writes to its outputs again.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Captures with the logger's settings as they are.
  void Start();
  // Sets the level and areas (see logging::UpdateSettings), then captures.
  void Start(std::string_view level, const std::vector<std::string>& areas);

  // Every line so far, as the logger formatted it (time stamp, level, area,
  // ending in a newline).
  std::vector<std::string> Lines() const;
  // The lines that hold part.
  std::vector<std::string> With(std::string_view part) const;
  bool Has(std::string_view part) const;
  int Count(std::string_view part) const;
  // Waits up to timeout for a line that holds part; true when one came.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout) const;
  // The message of each line at level ("W", "I", "D", "T"), without the time
  // stamp, the level and the line end.
  std::vector<std::string> Messages(std::string_view level) const;
  // Every line, each followed by "\n" (for failure messages).
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace palvenor::testutil
