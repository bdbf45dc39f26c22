#include "intern/agent/sync_loop.h"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

namespace {

// Anonymous memory the process keeps resident that the allocator does not
// hand out: free heap pages a pass touched and gave back (plus the
// process's few other anonymous pages, which hardly move). 0 when unknown.
size_t ResidentSlack() {
  size_t resident = 0, shared = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    size_t size = 0;
    if (std::fscanf(f, "%zu %zu %zu", &size, &resident, &shared) != 3) resident = shared = 0;
    std::fclose(f);
  }
  if (resident <= shared) return 0;
  const size_t anon = (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 mi = ::mallinfo2();
  const size_t in_use = mi.uordblks + mi.hblkhd;
  return anon > in_use ? anon - in_use : 0;
}

// A pass decodes and copies the whole configuration. When the pages it
// freed stay resident beyond what stayed after the last trim by more than
// this, they go back to the system rather than keeping the pass's
// high-water mark resident until the next pass; a pass that touched little
// (an idle one that found nothing new) pays no trim.
constexpr size_t kTrimSlack = size_t{2} << 20;
std::atomic<size_t> g_slack_after_trim{0};
std::atomic<bool> g_trimmed{false};

void TrimAfterPass() {
  const size_t slack = ResidentSlack();
  if (g_trimmed.load(std::memory_order_relaxed) &&
      slack < g_slack_after_trim.load(std::memory_order_relaxed) + kTrimSlack) {
    return;
  }
  ::malloc_trim(0);
  const size_t after = ResidentSlack();
  g_slack_after_trim.store(after, std::memory_order_relaxed);
  g_trimmed.store(true, std::memory_order_relaxed);
  logging::Debugf("sync", "heap trimmed: {} kB of freed memory resident, {} kB after", slack >> 10, after >> 10);
}

}  // namespace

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
  TrimAfterPass();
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
