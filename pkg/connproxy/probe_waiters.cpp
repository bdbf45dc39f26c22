/*
 * Carries finished probe exchanges from a bounded queue to whoever waits for their nonce. Run pops
 * results until the queue is closed and drained, and Dispatch moves each into the slot registered
 * for its nonce or passes it to the unmatched handler. A waiter should be registered before its
 * ping is sent, or a quick answer finds no slot.
 */
#include "pkg/connproxy/probe_waiters.h"

namespace palvenor::connproxy {

bool ProbeResultQueue::TryPush(ProbeResult r) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(r));
  }
  cv_.notify_one();
  return true;
}

std::optional<ProbeResult> ProbeResultQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Closing does not discard queued results: they are still handed out, and only then does the
  // caller get nullopt.
  if (items_.empty()) return std::nullopt;
  ProbeResult r = std::move(items_.front());
  items_.pop_front();
  return r;
}

std::optional<ProbeResult> ProbeResultQueue::PopFor(Duration timeout) {
  std::unique_lock lock(mu_);
  // Two cases end here: the wait timed out, or the queue was closed with nothing left.
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }) || items_.empty()) return std::nullopt;
  ProbeResult r = std::move(items_.front());
  items_.pop_front();
  return r;
}

void ProbeResultQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

ProbeWaiter ProbeWaiters::Register(const ProbeNonce& nonce) {
  auto slot = std::make_shared<ProbeWaiter::Slot>();
  {
    std::lock_guard lock(mu_);
    waiters_[nonce] = slot;
  }
  // The waiter shares ownership of the registry, so a later Cancel is valid even if the creator
  // has let go of it.
  return ProbeWaiter(shared_from_this(), nonce, std::move(slot));
}

void ProbeWaiters::cancel(const ProbeNonce& nonce, const std::shared_ptr<ProbeWaiter::Slot>& slot) {
  std::lock_guard lock(mu_);
  // Only this registration's own entry: a later Register of the same nonce
  // replaced it and stays.
  if (auto it = waiters_.find(nonce); it != waiters_.end() && it->second == slot) waiters_.erase(it);
}

size_t ProbeWaiters::Pending() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void ProbeWaiters::Dispatch(const ProbeResult& r) {
  std::shared_ptr<ProbeWaiter::Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(r.nonce); it != waiters_.end()) {
      // Taking the entry out gives each registration at most one result; a second result with this
      // nonce goes to the unmatched handler.
      slot = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (slot) {
    {
      std::lock_guard lock(slot->mu);
      slot->result = r;
    }
    slot->cv.notify_all();
  } else if (unmatched_) {
    // Runs with no lock held, so the handler may itself call Register or Pending.
    unmatched_(r);
  }
}

void ProbeWaiters::Run(ProbeResultQueue& queue) {
  while (auto r = queue.Pop()) Dispatch(*r);
}

std::pair<ProbeResult, bool> ProbeWaiter::Wait(Duration timeout) {
  {
    std::unique_lock lock(slot_->mu);
    if (slot_->cv.wait_for(lock, timeout, [&] { return slot_->result.has_value(); })) {
      return {*slot_->result, true};
    }
  }
  // The slot's lock is released before this call takes the registry's, so the two are not held
  // together.
  Cancel();
  return {ProbeResult{}, false};
}

void ProbeWaiter::Cancel() { w_->cancel(nonce_, slot_); }

}  // namespace palvenor::connproxy
