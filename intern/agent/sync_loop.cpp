#include "intern/agent/sync_loop.h"

#include <execinfo.h>
#include <malloc.h>

#include <cstdlib>
#include <exception>

#include "intern/agent/events.h"
#include "intern/agent/task_running.h"
#include "intern/logging/logging.h"

namespace palvenor::agent {

bool ProgramChannels::CloseExit() {
  {
    std::lock_guard lock(mu_);
    if (exit_) return false;
    exit_ = true;
  }
  cv_.notify_all();
  return true;
}

bool ProgramChannels::ExitClosed() const {
  std::lock_guard lock(mu_);
  return exit_;
}

void ProgramChannels::RequestSync() {
  {
    std::lock_guard lock(mu_);
    sync_ = true;
  }
  cv_.notify_all();
}

Wake ProgramChannels::Wait(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (exit_) return Wake::kExit;
    if (sync_) {
      sync_ = false;
      return Wake::kSync;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (exit_) return Wake::kExit;
      if (sync_) {
        sync_ = false;
        return Wake::kSync;
      }
      return Wake::kTimer;
    }
  }
}

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

Status RunSyncTask(const SyncPass& pass) {
  if (!SyncRunning().SetIfNotRunning()) {
    logging::Trace("sync", "already running, skipping");
    return {};
  }
  Status result;
  try {
    result = pass();
  } catch (const std::exception& e) {
    SyncRunning().Set(false);
    logging::Errorf("sync", "PANIC RECOVERED in RunSyncTask: {}", e.what());
    logging::Errorf("sync", "Stack trace: {}", CurrentStack());
    return {};
  } catch (...) {
    SyncRunning().Set(false);
    logging::Errorf("sync", "PANIC RECOVERED in RunSyncTask: {}", "unknown exception");
    logging::Errorf("sync", "Stack trace: {}", CurrentStack());
    return {};
  }
  if (!result) logging::Debugf("sync", "sync incomplete: {}", result.error());
  QueueEvent(kEventSyncComplete);
  SyncRunning().Set(false);
  // A pass decodes and copies the whole configuration; give the pages it
  // freed back to the system rather than keeping the pass's high-water mark
  // resident until the next pass. The next pass faults some of them in
  // again, but at 1000 peers keeping them cost about 7 MB of resident memory
  // for some 30 ms less CPU per idle pass.
  ::malloc_trim(0);
  return result;
}

Duration SyncIntervalFromSeconds(long long seconds) {
  if (seconds <= 0) return kDefaultSyncInterval;
  return std::chrono::seconds(seconds);
}

Duration RetryDelay(int k, Duration interval) {
  Duration d = kFirstRetry;
  for (int i = 0; i < k && d < interval; ++i) d *= 2;
  return std::min(d, interval);
}

void RunSyncLoop(LoopWaiter& waiter, Duration interval, const SyncPass& pass) {
  if (interval <= Duration::zero()) interval = kDefaultSyncInterval;
  auto steady = [](Duration d) { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d); };

  (void)RunSyncTask(pass);
  SteadyTime deadline = waiter.Now() + steady(kSecondPassGap);
  int failures = 0;
  for (;;) {
    Wake wake = waiter.Wait(deadline);
    if (wake == Wake::kExit) return;
    // The next regular pass comes one interval after this one began.
    deadline = waiter.Now() + steady(interval);
    auto st = RunSyncTask(pass);
    if (st) {
      failures = 0;
      continue;
    }
    Duration delay = RetryDelay(failures, interval);
    deadline = waiter.Now() + steady(delay);
    ++failures;
    logging::Debugf("sync", "incomplete, retrying in {} (failure {})", delay, failures);
  }
}

}  // namespace palvenor::agent
