// Log lines for events that outsiders can cause at will.
#pragma once

#include <atomic>
#include <cstdint>

namespace palvenor {

// One line per interval for events that outsiders can cause at will (forged
// probes, datagrams nobody asked for, message floods): the first event of an
// interval is reported together with the number of events since the
// previous line, the others are only counted.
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

}  // namespace palvenor
