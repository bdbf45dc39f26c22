// A one-slot hand-over queue: filled without waiting (a full slot refuses),
// emptied by one waiter with a time limit.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "intern/common/time.h"

namespace palvenor::signal {

template <class T>
class Slot {
 public:
  // False when the slot already holds a value.
  bool TryPut(T value) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  std::optional<T> Wait(Duration timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace palvenor::signal
