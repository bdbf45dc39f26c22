/*
 * Passes daemon events between threads through a small bounded queue, and tells the desktop
 * program of changes through a replaceable callback. Queueing never waits for room, while a waiter
 * sleeps until an event or its deadline comes. The queue and the callback are process-wide, each
 * behind its own mutex.
 */
#include "cmd/palvenor/daemon/events.h"

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/console/console.h"

namespace palvenor::daemon {

bool EventQueue::Queue(DaemonEvent event) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

std::optional<DaemonEvent> EventQueue::Wait(Duration wait) {
  // Fixed once, so wake-ups without an event do not lengthen the wait.
  const Time deadline = Now().Add(wait);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!events_.empty()) {
      DaemonEvent e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    Duration left = deadline.Sub(Now());
    if (left <= Duration::zero()) return std::nullopt;
    cv_.wait_for(lock, left);
  }
}

// Makes waiters look at the queue and the clock again without adding an event. Taking the mutex
// first keeps the wake-up from falling between a waiter's check and its sleep.
void EventQueue::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

EventQueue& GetEventQueue() {
  // Room for two waiting events; a third is refused until one is taken. The queue is never freed,
  // so it outlasts static destruction.
  static auto* queue = new EventQueue(2);
  return *queue;
}

void QueueEvent(const std::string& type) { GetEventQueue().Queue(DaemonEvent{type}); }

std::string WaitForEvent() {
  auto e = GetEventQueue().Wait(kEventWait);
  return e ? e->Type : "timeout";
}

void NotifyUIofChange(const std::function<Status()>& call) {
  if (!call) return;
  auto st = call();
  if (st) return;
  // These errors are dropped unlogged; others go to the debug log.
  if (console::ErrorMatch(&st.error(), {"connection refused", "cannot find the file", "no such file or directory"})) {
    return;
  }
  logging::Debugf("daemon", "sync - {}", st.error());
}

namespace {
std::mutex& NotifierMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::function<Status()>& Notifier() {
  static auto* fn = new std::function<Status()>();
  return *fn;
}
}  // namespace

void SetUINotifier(std::function<Status()> call) {
  std::lock_guard lock(NotifierMutex());
  Notifier() = std::move(call);
}

void NotifyUIofChange() {
  std::function<Status()> call;
  {
    std::lock_guard lock(NotifierMutex());
    // Copied so that the call runs without the mutex and may itself set a new notifier without
    // deadlock.
    call = Notifier();
  }
  NotifyUIofChange(call);
}

}  // namespace palvenor::daemon
