// When sync passes run: the single-flight guard, the loop of the agent task
// with its regular interval and retry back-off, and sync-now requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::agent {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Wake { kExit, kSync, kTimer };

// What the loop waits on between passes.
class LoopWaiter {
 public:
  virtual ~LoopWaiter() = default;
  virtual SteadyTime Now() = 0;
  // Blocks until exit is closed, a sync-now request waits (it is taken) or
  // the deadline passes. Exit wins when several are ready.
  virtual Wake Wait(SteadyTime deadline) = 0;
};

// The program's exit channel (closed once) and one-slot sync-now channel.
class ProgramChannels final : public LoopWaiter {
 public:
  // True for the call that closed it.
  bool CloseExit();
  bool ExitClosed() const;
  // Puts a request in the slot; a request already waiting absorbs it.
  void RequestSync();

  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  Wake Wait(SteadyTime deadline) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exit_ = false;
  bool sync_ = false;
};

using SyncPass = std::function<Status()>;

// Runs one pass unless one runs already (then returns at once without
// error). Queues "sync_complete" after a pass that ran. An exception in the
// pass is logged with its stack and counts as a pass without error.
Status RunSyncTask(const SyncPass& pass);

inline constexpr Duration kSecondPassGap = std::chrono::seconds(15);
inline constexpr Duration kFirstRetry = std::chrono::seconds(3);
inline constexpr Duration kDefaultSyncInterval = std::chrono::seconds(60);

// The interval from SyncInterval seconds; zero or less means 60 s so the
// loop can never spin.
Duration SyncIntervalFromSeconds(long long seconds);

// The loop: the first pass at once, the second 15 s after it, then one
// every `interval`; after failed passes retries at 3 s doubling up to the
// interval. Returns when exit is closed (between passes).
void RunSyncLoop(LoopWaiter& waiter, Duration interval, const SyncPass& pass);

// The delay before the retry after k consecutive failures before this one.
Duration RetryDelay(int k, Duration interval);

// A readable stack of the calling thread, for failure reports.
std::string CurrentStack();

}  // namespace palvenor::agent
