// The short poll of a data-path task for the answer to a datagram that the
// proxy's other direction just passed on.
//
// A round trip through the proxy crosses it twice on each side, and each
// crossing wakes a sleeping task (tens of microseconds on these machines,
// longer when the wake-up goes to another CPU). The answer to a datagram
// comes back on the other task: the receive loop hands a datagram to
// WireGuard and WireGuard's answer arrives at a sender task; a sender task
// sends a datagram to a peer and the peer's answer arrives at the receive
// loop. So the task that passed a datagram on calls Expect on the watch of
// the task where the answer will arrive: that task (woken now, while the
// answer is still being made) then polls its sockets instead of sleeping
// until the answer is there, and takes it without a wake-up.
//
// Only a datagram that follows a quiet spell is taken as a request: Expect
// counts only while the task has slept for kQuiet at least. In a busy flow
// (bulk transfer) the tasks hardly sleep, answers are not told apart from
// the rest of the flow, and polling would only take CPU from WireGuard.
//
// The poll window adapts to how long answers take: the task measures the
// time from such an Expect to its next datagram and polls for a little
// more than the recent average. When datagrams come later than kMaxWindow
// after an Expect (a slow remote, one-way traffic in the other direction),
// polling would not catch them and the window is 0: no poll, and Expect
// wakes nobody. A tunnel without traffic has no Expect, so every task
// sleeps.
#pragma once

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace palvenor::connproxy {

class ReplyWatch {
 public:
  // Longest poll after one Expect.
  static constexpr int64_t kMaxWindow = 2'000'000;  // ns
  // Added to the average delay, for the spread of answer times.
  static constexpr int64_t kSlack = 30'000;  // ns
  // How long the task must have slept for an Expect to count.
  static constexpr int64_t kQuiet = 1'000'000;  // ns

  // wake_fd: an eventfd the task waits on together with its sockets.
  explicit ReplyWatch(int wake_fd) : wake_fd_(wake_fd) {}

  // Monotonic nanoseconds (the clock every method takes its now from).
  static int64_t Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  // Another task passed a datagram on at now whose answer arrives at this
  // watch's task: when that task has slept for kQuiet, the datagram counts
  // as a request, and the task is woken to poll for the answer if answers
  // came within its window so far. (An Expect that races with the task
  // going to sleep may not count: the answer then wakes the task as usual.)
  void Expect(int64_t now) {
    if (!sleeping_.load(std::memory_order_acquire)) return;
    const int64_t slept_at = slept_at_.load(std::memory_order_relaxed);
    // The first request of a sleep is the one whose answer comes first.
    if (now - slept_at < kQuiet || expect_at_.load(std::memory_order_relaxed) > slept_at) return;
    expect_at_.store(now, std::memory_order_relaxed);
    if (window_.load(std::memory_order_relaxed) > 0 && sleeping_.exchange(false, std::memory_order_acq_rel)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }
  }

  // The task's own calls.
  // Whether the task should poll (not sleep) at now.
  bool Polling(int64_t now) const {
    int64_t w = window_.load(std::memory_order_relaxed);
    return w > 0 && now - expect_at_.load(std::memory_order_relaxed) < w;
  }
  // Before a waiting read at now: true when the task may sleep; false when
  // an Expect came in the meantime and it should poll instead.
  bool Sleep(int64_t now) {
    int64_t w = window_.load(std::memory_order_relaxed);
    int64_t e = expect_at_.load(std::memory_order_relaxed);
    if (w > 0 && now - e < w) return false;
    // A poll that ended without a datagram: counted as a late answer, so
    // that polls which catch nothing stop.
    if (w > 0 && e != 0 && e != measured_) {
      measured_ = e;
      Note(2 * kMaxWindow);
    }
    slept_at_.store(now, std::memory_order_relaxed);
    sleeping_.store(true, std::memory_order_release);
    return true;
  }
  // After the waiting read returned.
  void Woke() { sleeping_.store(false, std::memory_order_relaxed); }
  // The task took datagrams at now: measures the delay since the last
  // Expect it has not measured yet and sets the window from it.
  void Arrived(int64_t now) {
    int64_t e = expect_at_.load(std::memory_order_relaxed);
    if (e == 0 || e == measured_) return;
    measured_ = e;
    Note(std::clamp<int64_t>(now - e, 0, 2 * kMaxWindow));
  }
  int64_t Window() const { return window_.load(std::memory_order_relaxed); }

 private:
  void Note(int64_t delay) {
    average_ = average_ < 0 ? delay : average_ + (delay - average_) / 4;
    window_.store(average_ <= kMaxWindow ? std::min(kMaxWindow, average_ + average_ / 2 + kSlack) : 0,
                  std::memory_order_relaxed);
  }

  const int wake_fd_;
  std::atomic<bool> sleeping_{false};
  std::atomic<int64_t> slept_at_{0};   // when the task last went to sleep
  std::atomic<int64_t> expect_at_{0};  // the last Expect that counted
  std::atomic<int64_t> window_{0};
  // Task only.
  int64_t measured_ = 0;
  int64_t average_ = -1;
};

}  // namespace palvenor::connproxy
