// A small pool of worker tasks with a bounded queue, for work that outside
// events start (inbound probes, signalling messages, name look-ups): a burst
// of events never makes more than a fixed number of threads, and work that
// finds the queue full is refused instead of piling up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace palvenor {

class WorkerPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  // Threads start as work arrives, at most workers of them; at most
  // queue_limit tasks wait beyond those running. Each thread carries name
  // (cut to 15 characters) in the process's thread list.
  WorkerPool(size_t workers, size_t queue_limit, std::string name = "pool");
  // Stop: queued tasks are dropped, running ones see the stop request and
  // are waited for.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false (fn dropped) when the queue is full or the pool stopped.
  bool TrySubmit(Task fn);
  bool TrySubmit(std::function<void()> fn) {
    return TrySubmit(Task([f = std::move(fn)](std::stop_token) { f(); }));
  }
  // Waits until no task is queued or running.
  void WaitIdle();
  // Drops queued tasks, asks running ones to stop and joins every thread.
  void Stop();

  size_t Threads();

 private:
  void run(std::stop_token st);

  const size_t max_workers_;
  const size_t queue_limit_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // workers waiting for work
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// Runs fn(0) ... fn(n-1) as jobs on the pool and returns once every one
// has run, or was dropped because the pool stopped; a job the pool refuses
// (queue full, pool stopped) runs on the calling thread instead. The jobs
// may use what the caller holds on its stack. Never call it from a job of
// the same pool: the caller's wait would hold one of the workers it needs.
void RunEach(WorkerPool& pool, size_t n, const std::function<void(size_t)>& fn);

// The process's pool for short jobs that events start and nobody waits for
// (a roam notice, a WireGuard nudge, a remote command, a route refresh):
// its few threads stay for the life of the process instead of one new
// thread per job. Jobs capture what they use by value. The pool is never
// destroyed, so a job still running at exit holds nothing up, as a detached
// thread would not. A job that finds the queue full is dropped (false).
WorkerPool& ShortJobs();
bool RunShortJob(std::function<void()> fn);

// The process's pool for name look-ups (getaddrinfo cannot be interrupted,
// so a caller that stops waiting leaves the look-up to finish here). Kept
// apart from ShortJobs so that slow resolvers delay no other job. Same
// lifetime rules as ShortJobs.
WorkerPool& LookupJobs();

}  // namespace palvenor
