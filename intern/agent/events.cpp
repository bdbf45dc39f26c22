/*
 * Hands short event names from the daemon to local clients that poll, and separately calls the
 * desktop program. Queue copies an event to each account it knows, or holds it in a shared queue
 * while it knows none; the first WaitFor of a new account empties that shared queue into its own.
 * One mutex guards all queues and one condition variable wakes all waiters, so each waiter looks
 * again at its own queue and at the process clock after waking.
 */
#include "intern/agent/events.h"

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/console/console.h"

namespace palvenor::agent {

namespace {
// Accounts whose queues are kept at once, and how long one that stopped
// polling keeps its queue.
constexpr size_t kMaxReaders = 64;
constexpr Duration kReaderKept = std::chrono::seconds(60);
}  // namespace

// The caller holds mu_. An account with a poll in progress stays however old its last_seen is; an
// idle one goes after more than 60 s, along with its unread events.
void EventQueue::PruneReaders() {
  const Time now = Now();
  std::erase_if(readers_, [&](const auto& r) {
    return r.second.waiting == 0 && now.Sub(r.second.last_seen) > kReaderKept;
  });
}

bool EventQueue::Queue(DaemonEvent event) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    // Pruning comes first so that forgotten accounts do not keep readers_ filled: once all are
    // gone, the event is held for the next account to poll.
    PruneReaders();
    for (auto& [uid, r] : readers_) {
      if (r.events.size() >= capacity_) continue;
      r.events.push_back(event);
      queued = true;
    }
    // Until an account polls, events wait for the first one that does.
    if (readers_.empty() && events_.size() < capacity_) {
      events_.push_back(std::move(event));
      queued = true;
    }
  }
  if (queued) cv_.notify_all();
  return queued;
}

std::optional<DaemonEvent> EventQueue::WaitFor(uid_t reader, Duration wait) {
  const Time deadline = Now().Add(wait);
  std::unique_lock lock(mu_);
  auto it = readers_.find(reader);
  if (it == readers_.end()) {
    PruneReaders();
    if (readers_.size() >= kMaxReaders) {
      // The account that polled least lately and is not waiting gives way.
      auto stalest = readers_.end();
      for (auto r = readers_.begin(); r != readers_.end(); ++r) {
        if (r->second.waiting == 0 && (stalest == readers_.end() || r->second.last_seen < stalest->second.last_seen)) {
          stalest = r;
        }
      }
      // With all 64 accounts in the middle of a poll none can be removed, and the new one gets
      // nothing at once.
      if (stalest == readers_.end()) return std::nullopt;
      readers_.erase(stalest);
    }
    it = readers_.emplace(reader, Reader{}).first;
    it->second.events = std::move(events_);
    events_.clear();
  }
  Reader& r = it->second;
  // While waiting is above zero neither pruning nor eviction removes this entry, so r stays valid
  // while wait_for has the mutex released. It is a count because one account may have several
  // polls open.
  ++r.waiting;
  std::optional<DaemonEvent> out;
  for (;;) {
    if (!r.events.empty()) {
      out = std::move(r.events.front());
      r.events.pop_front();
      break;
    }
    Duration left = deadline.Sub(Now());
    if (left <= Duration::zero()) break;
    cv_.wait_for(lock, left);
  }
  --r.waiting;
  r.last_seen = Now();
  return out;
}

void EventQueue::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  for (auto& [uid, r] : readers_) r.events.clear();
}

std::optional<DaemonEvent> EventQueue::Wait(Duration wait) {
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

// A waiter holds mu_ from reading the clock until it sleeps. Taking the lock here waits out that
// gap; without it the notice could come just before the sleep and be lost.
void EventQueue::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// An event copied to three accounts counts three times.
size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  size_t n = events_.size();
  for (const auto& [uid, r] : readers_) n += r.events.size();
  return n;
}

EventQueue& GetEventQueue() {
  static auto* queue = new EventQueue(2);
  return *queue;
}

void QueueEvent(const std::string& type) { GetEventQueue().Queue(DaemonEvent{type}); }

std::string WaitForEvent() {
  auto e = GetEventQueue().Wait(kEventWait);
  return e ? e->Type : "timeout";
}

std::string WaitForEvent(uid_t reader) {
  auto e = GetEventQueue().WaitFor(reader, kEventWait);
  return e ? e->Type : "timeout";
}

void NotifyUIofChange(const std::function<Status()>& call) {
  if (!call) return;
  auto st = call();
  if (st) return;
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

// The call is copied under the lock and run outside it, so a slow RPC does not hold up
// SetUINotifier.
void NotifyUIofChange() {
  std::function<Status()> call;
  {
    std::lock_guard lock(NotifierMutex());
    call = Notifier();
  }
  NotifyUIofChange(call);
}

}  // namespace palvenor::agent
