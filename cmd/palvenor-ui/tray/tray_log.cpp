#include "cmd/palvenor-ui/tray/tray_log.h"

#include <cstdio>

#include "intern/common/clock.h"

namespace palvenor::tray {

void WriteToStderr(std::string_view text) {
  auto c = Now().Fields();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second, text);
  // One write per line, so lines of two threads never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace palvenor::tray
