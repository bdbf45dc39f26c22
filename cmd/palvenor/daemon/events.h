// The daemon's event queue for local clients' long polls, and its direct
// notice to the desktop program.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::daemon {

inline constexpr const char* kEventSyncComplete = "sync_complete";
inline constexpr const char* kEventVDevChanged = "vdev_changed";
inline constexpr Duration kEventWait = std::chrono::seconds(15);

struct DaemonEvent {
  std::string Type;
};

// A queue with room for two events. Senders never wait: an event that finds
// the queue full is dropped. Each event goes to exactly one waiter.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 2) : capacity_(capacity) {}

  // False when the event was dropped.
  bool Queue(DaemonEvent event);
  // The next event, or nothing when `wait` passes first. Time is read from
  // the process clock, so a fake clock drives it in tests (call Poke after
  // moving it).
  std::optional<DaemonEvent> Wait(Duration wait);
  // Wakes waiters so they look at the clock again.
  void Poke();
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DaemonEvent> events_;
};

// The daemon's one queue.
EventQueue& GetEventQueue();
// Queues an event without waiting.
void QueueEvent(const std::string& type);
// "Daemon.WaitForEvent": the next event's type, or "timeout" after 15 s.
std::string WaitForEvent();

// Tells the desktop program that the agent changed ("App.ConfigChanged").
// A program that does not run is no error; other failures are logged at
// debug level. `call` performs the RPC call.
void NotifyUIofChange(const std::function<Status()>& call);
// The call NotifyUIofChange() uses; installed once at start.
void SetUINotifier(std::function<Status()> call);
void NotifyUIofChange();

}  // namespace palvenor::daemon
