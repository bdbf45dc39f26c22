/*
 * Runs callbacks after a delay, in one form on a background thread and in another only when a test
 * asks for it. ThreadTimers keeps its timers ordered by deadline, and its thread, started by the
 * first Arm, sleeps until the earliest is due. FakeTimers only records the delays, and FireNext
 * runs the shortest. Both call the callback with the lock released, so it may arm or cancel timers
 * itself.
 */
#include "intern/stores/timers.h"
#include "intern/common/thread_name.h"

#include <utility>

namespace palvenor::stores {

// Timers still waiting are dropped, but a callback that is already running is waited for.
ThreadTimers::~ThreadTimers() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

Timers::Id ThreadTimers::Arm(Duration delay, std::function<void()> fn) {
  // A negative delay counts as zero and is due at once.
  if (delay < Duration::zero()) delay = Duration::zero();
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  queue_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) {
      SetThreadName("store-timers");
      Run(st);
    });
  cv_.notify_all();
  return id;
}

// An unknown id is ignored. A timer whose callback has started is no longer queued, so this
// neither stops it nor waits for it.
void ThreadTimers::Cancel(Id id) {
  std::lock_guard lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      cv_.notify_all();
      return;
    }
  }
}

void ThreadTimers::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto deadline = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < deadline) {
      // Wakes on a new earlier timer, a cancel, or the deadline.
      cv_.wait_until(lk, st, deadline, [&] { return queue_.empty() || queue_.begin()->first < deadline; });
      continue;
    }
    // Taken out and erased before the lock is released, so the callback runs once and a Cancel
    // cannot touch it halfway.
    auto fn = std::move(queue_.begin()->second.second);
    queue_.erase(queue_.begin());
    lk.unlock();
    fn();
    lk.lock();
  }
}

Timers::Id FakeTimers::Arm(Duration delay, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  Id id = next_id_++;
  ++armed_count_;
  timers_.emplace(id, std::make_pair(delay, std::move(fn)));
  return id;
}

void FakeTimers::Cancel(Id id) {
  std::lock_guard lk(mu_);
  timers_.erase(id);
}

std::vector<FakeTimers::Pending> FakeTimers::pending() const {
  std::lock_guard lk(mu_);
  std::vector<Pending> out;
  for (const auto& [id, t] : timers_) out.push_back({id, t.first});
  return out;
}

bool FakeTimers::FireNext() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (timers_.empty()) return false;
    auto best = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // Compares the delays as armed, with no time passing between calls. On a tie, the one met
      // first stays.
      if (it->second.first < best->second.first) best = it;
    }
    fn = std::move(best->second.second);
    timers_.erase(best);
  }
  fn();
  return true;
}

int FakeTimers::armed_count() const {
  std::lock_guard lk(mu_);
  // Counts calls to Arm, so cancelled and fired timers stay included.
  return armed_count_;
}

}  // namespace palvenor::stores
