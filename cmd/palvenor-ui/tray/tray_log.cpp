#include "cmd/palvenor-ui/tray/tray_log.h"

#include <cstdio>
#include <mutex>

#include "intern/common/clock.h"

namespace palvenor::tray {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Output() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

}  // namespace

void LogLine(std::string text) {
  std::lock_guard lock(OutputMutex());
  if (Output()) {
    Output()(text);
    return;
  }
  auto c = Now().Fields();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void SetLogOutputForTesting(std::function<void(std::string_view text)> fn) {
  std::lock_guard lock(OutputMutex());
  Output() = std::move(fn);
}

}  // namespace palvenor::tray
