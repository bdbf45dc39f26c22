#include "intern/common/worker_pool.h"

#include <memory>

#include "intern/common/thread_name.h"

namespace palvenor {

WorkerPool::WorkerPool(size_t workers, size_t queue_limit, std::string name)
    : max_workers_(workers == 0 ? 1 : workers), queue_limit_(queue_limit), name_(std::move(name)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(Task fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= queue_limit_ + waiting_) return false;
    queue_.push_back(std::move(fn));
    // Idle workers that were woken but have not taken a task yet still
    // count as waiting: a new thread is due whenever the queue holds more
    // tasks than there are idle workers to take them.
    if (queue_.size() > waiting_ && threads_.size() < max_workers_) {
      threads_.emplace_back([this](std::stop_token st) { run(st); });
      // Waiting from its start: a thread not scheduled yet will take a
      // task all the same, so the next submission starts no other for it.
      ++waiting_;
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run(std::stop_token st) {
  SetThreadName(name_);
  std::unique_lock lock(mu_);
  // Counted as waiting since TrySubmit started this thread.
  while (true) {
    cv_.wait(lock, st, [&] { return !queue_.empty(); });
    --waiting_;
    if (st.stop_requested() || stopped_) return;
    Task fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    fn(st);
    // Counted as waiting before the task is released: what the task holds
    // may tell its submitter that it is done (RunEach's ticket), and a
    // submission that follows at once must find this worker free rather
    // than start another thread.
    lock.lock();
    ++waiting_;
    lock.unlock();
    fn = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return (running_ == 0 && queue_.empty()) || stopped_; });
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  idle_cv_.notify_all();
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

namespace {

// Counts a RunEach's jobs that have not finished; each job holds a ticket
// whose release (after the job ran, or when a stopped pool drops it) counts
// it off, so the wait ends on every path.
struct Group {
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
};

struct Ticket {
  Group* group;
  explicit Ticket(Group* g) : group(g) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    std::lock_guard lock(group->mu);
    if (--group->open == 0) group->cv.notify_all();
  }
};

constexpr size_t kShortJobWorkers = 4;
constexpr size_t kShortJobQueue = 256;
constexpr size_t kLookupWorkers = 16;
constexpr size_t kLookupQueue = 256;

}  // namespace

void RunEach(WorkerPool& pool, size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Group group;
  group.open = n;
  for (size_t i = 0; i < n; ++i) {
    auto ticket = std::make_shared<Ticket>(&group);
    bool queued = pool.TrySubmit(WorkerPool::Task([ticket, &fn, i](std::stop_token) { fn(i); }));
    if (!queued) fn(i);  // the refused job's ticket is released here
  }
  std::unique_lock lock(group.mu);
  group.cv.wait(lock, [&] { return group.open == 0; });
}

WorkerPool& ShortJobs() {
  static auto* pool = new WorkerPool(kShortJobWorkers, kShortJobQueue, "short-jobs");
  return *pool;
}

bool RunShortJob(std::function<void()> fn) { return ShortJobs().TrySubmit(std::move(fn)); }

WorkerPool& LookupJobs() {
  static auto* pool = new WorkerPool(kLookupWorkers, kLookupQueue, "lookups");
  return *pool;
}

}  // namespace palvenor
