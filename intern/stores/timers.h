// One-shot timers behind a seam, so that code whose behaviour hangs on a
// timer (test-mode expiry) can be driven step by step in tests.
//
// Timers::Arm runs fn once, after delay, on the timer service's own task
// (never on the caller's), and returns an id that Cancel takes. Cancel of a
// timer whose function already started does not wait for it; callers that
// need to tell a stale firing from a current one compare ids.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "intern/common/time.h"

namespace palvenor::stores {

class Timers {
 public:
  using Id = uint64_t;
  virtual ~Timers() = default;
  virtual Id Arm(Duration delay, std::function<void()> fn) = 0;
  virtual void Cancel(Id id) = 0;
};

// Real timers: one task that sleeps until the earliest deadline (steady
// clock). The task starts with the first Arm and ends with the object.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers() = default;
  ~ThreadTimers() override;
  Id Arm(Duration delay, std::function<void()> fn) override;
  void Cancel(Id id) override;

 private:
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  Id next_id_ = 1;
  // deadline -> (id, fn); several timers may share a deadline.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> queue_;
  std::jthread task_;
};

// Timers that only fire when a test says so.
class FakeTimers final : public Timers {
 public:
  struct Pending {
    Id id;
    Duration delay;
  };
  Id Arm(Duration delay, std::function<void()> fn) override;
  void Cancel(Id id) override;

  // The armed timers, oldest first.
  std::vector<Pending> pending() const;
  // Runs the armed timer with the shortest delay on the calling thread;
  // false when none is armed.
  bool FireNext();
  // Number of Arm calls so far.
  int armed_count() const;

 private:
  mutable std::mutex mu_;
  Id next_id_ = 1;
  int armed_count_ = 0;
  std::map<Id, std::pair<Duration, std::function<void()>>> timers_;
};

}  // namespace palvenor::stores
