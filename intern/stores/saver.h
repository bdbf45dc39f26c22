// One coalescing background writer per store.
//
// Request() notes that the store changed and wakes the writer task, which
// calls the store's save function. Requests that arrive while a save runs
// are folded into one more save, so a burst of changes costs at most two
// writes and never a task per change. Flush() returns once every request
// made before it has been saved: the daemon calls it at shutdown so that the
// last change is on disk before the process ends.
//
// The task starts with the first request; SaveNow writes on the caller's
// thread and starts none (a store created on first use writes its missing
// file so, whole before it answers, in a process that may end at once).
// A Saver that is destroyed finishes
// the save it is running and stops; the stores themselves are never
// destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace palvenor::stores {

class Saver {
 public:
  explicit Saver(std::function<void()> save);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Asks for a save; returns at once.
  void Request();
  // Waits until the saves asked for before this call are done.
  void Flush();
  // Saves now on the caller's thread, one at a time with the task's saves,
  // covering every request made before it; starts no task.
  void SaveNow();
  // Number of saves run so far (for tests and statistics).
  uint64_t saves() const;

 private:
  void Run(std::stop_token st);
  // One save with the lock released around it; covers every request made
  // before it starts. Called with lk held and no save running.
  void SaveOnce(std::unique_lock<std::mutex>& lk);

  std::function<void()> save_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t requested_ = 0;  // requests so far
  uint64_t done_ = 0;       // requests covered by a finished save
  uint64_t saves_ = 0;
  bool saving_ = false;     // a save runs (the task's or SaveNow's)
  std::jthread task_;
};

}  // namespace palvenor::stores
