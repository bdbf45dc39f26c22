// The proxy's log callbacks. The proxy writes no log of its own: its owner
// hands it three callbacks (information, debug, trace). A line is formatted
// only when its callback is present and says it is enabled, so the data path
// formats nothing per packet unless tracing is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// One line per interval for events that outsiders can cause at will (forged
// probes, datagrams nobody asked for): the first event of an interval is
// reported together with the number of events since the previous line, the
// others are only counted.
class LogLimiter {
 public:
  static constexpr int64_t kDefaultInterval = 10'000'000'000;  // 10 s
  explicit LogLimiter(int64_t interval_ns = kDefaultInterval) : interval_(interval_ns) {}

  // Counts one event at now (Unix nanoseconds). Returns the events to
  // report in a line written now (this one included), or 0 when the
  // interval's line was already written.
  uint64_t Take(int64_t now) {
    count_.fetch_add(1, std::memory_order_relaxed);
    int64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < interval_) return 0;
    if (!last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return 0;
    return count_.exchange(0, std::memory_order_relaxed);
  }

 private:
  int64_t interval_;
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> count_{0};
};

}  // namespace palvenor::connproxy
