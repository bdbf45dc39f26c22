#include "intern/common/worker_pool.h"

namespace palvenor {

WorkerPool::WorkerPool(size_t workers, size_t queue_limit)
    : max_workers_(workers == 0 ? 1 : workers), queue_limit_(queue_limit) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(Task fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= queue_limit_ + waiting_) return false;
    queue_.push_back(std::move(fn));
    if (waiting_ == 0 && threads_.size() < max_workers_) {
      threads_.emplace_back([this](std::stop_token st) { run(st); });
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    cv_.wait(lock, st, [&] { return !queue_.empty(); });
    --waiting_;
    if (st.stop_requested() || stopped_) return;
    Task fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    fn(st);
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

}  // namespace palvenor
