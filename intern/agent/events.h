// The daemon's event queue for local clients' long polls, and its direct
// notice to the desktop program.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::agent {

inline constexpr const char* kEventSyncComplete = "sync_complete";
inline constexpr const char* kEventVDevChanged = "vdev_changed";
inline constexpr Duration kEventWait = std::chrono::seconds(15);

struct DaemonEvent {
  std::string Type;
};

// A queue with room for two events. Senders never wait: an event that finds
// the queue full is dropped. Each event goes to exactly one anonymous
// waiter (Wait); a waiter that names its account (WaitFor) has a queue of
// its own, so every account that polls gets every event and no account can
// take another's.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 2) : capacity_(capacity) {}

  // False when the event was dropped.
  bool Queue(DaemonEvent event);
  // The next event, or nothing when `wait` passes first. Time is read from
  // the process clock, so a fake clock drives it in tests (call Poke after
  // moving it).
  std::optional<DaemonEvent> Wait(Duration wait);
  // The next event for the account reader. An account seen for the first
  // time takes over the events that came before any account polled.
  std::optional<DaemonEvent> WaitFor(uid_t reader, Duration wait);
  // Empties every queue (tests).
  void Clear();
  // Wakes waiters so they look at the clock again.
  void Poke();
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DaemonEvent> events_;
  struct Reader {
    std::deque<DaemonEvent> events;
    Time last_seen;
    int waiting = 0;
  };
  // Accounts that polled lately; one not seen for a minute is forgotten.
  std::map<uid_t, Reader> readers_;
  void PruneReaders();
};

// The daemon's one queue.
EventQueue& GetEventQueue();
// Queues an event without waiting.
void QueueEvent(const std::string& type);
// "Daemon.WaitForEvent": the next event's type, or "timeout" after 15 s;
// with reader, the next event for that account.
std::string WaitForEvent();
std::string WaitForEvent(uid_t reader);

// Tells the desktop program that the agent changed ("App.ConfigChanged").
// A program that does not run is no error; other failures are logged at
// debug level. `call` performs the RPC call.
void NotifyUIofChange(const std::function<Status()>& call);
// The call NotifyUIofChange() uses; installed once at start.
void SetUINotifier(std::function<Status()> call);
void NotifyUIofChange();

}  // namespace palvenor::agent
