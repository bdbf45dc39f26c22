#include "intern/stores/saver.h"
#include "intern/common/thread_name.h"

#include <utility>

namespace palvenor::stores {

Saver::Saver(std::function<void()> save) : save_(std::move(save)) {}

Saver::~Saver() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Saver::Request() {
  std::lock_guard lk(mu_);
  ++requested_;
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) {
      SetThreadName("store-saver");
      Run(st);
    });
  cv_.notify_all();
}

void Saver::Flush() {
  std::unique_lock lk(mu_);
  const uint64_t target = requested_;
  cv_.wait(lk, [&] { return done_ >= target; });
}

uint64_t Saver::saves() const {
  std::lock_guard lk(mu_);
  return saves_;
}

void Saver::SaveNow() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !saving_; });
  SaveOnce(lk);
}

void Saver::SaveOnce(std::unique_lock<std::mutex>& lk) {
  const uint64_t target = requested_;
  saving_ = true;
  lk.unlock();
  save_();
  lk.lock();
  saving_ = false;
  if (done_ < target) done_ = target;
  ++saves_;
  cv_.notify_all();
}

void Saver::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, st, [&] { return requested_ > done_ && !saving_; });
    // A SaveNow that runs finishes first, also when the task is stopping.
    cv_.wait(lk, [&] { return !saving_; });
    // On stop, pending requests are still written: a store that goes away
    // must not lose its last change.
    if (requested_ <= done_) {
      if (st.stop_requested()) return;
      continue;
    }
    SaveOnce(lk);
    if (st.stop_requested() && requested_ <= done_) return;
  }
}

}  // namespace palvenor::stores
