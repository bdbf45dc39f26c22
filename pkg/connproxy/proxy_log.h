// The proxy's log callbacks. The proxy writes no log of its own: its owner
// hands it three callbacks (information, debug, trace). A line is formatted
// only when its callback is present and says it is enabled, so the data path
// formats nothing per packet unless tracing is on.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "intern/common/log_limiter.h"

namespace palvenor::connproxy {

class LogFunc {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using Enabled = std::function<bool()>;

  LogFunc() = default;
  // enabled absent: every line is written.
  LogFunc(Writer write, Enabled enabled = {}) : write_(std::move(write)), enabled_(std::move(enabled)) {}  // NOLINT

  bool enabled() const { return write_ && (!enabled_ || enabled_()); }

  template <typename... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled()) return;
    write_(fmt::format(f, std::forward<Args>(args)...));
  }
  void Line(std::string_view line) const {
    if (enabled()) write_(line);
  }

 private:
  Writer write_;
  Enabled enabled_;
};

}  // namespace palvenor::connproxy
