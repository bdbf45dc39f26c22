// Probe results and the waiters that hand each result to the task that sent
// the ping. One dispatcher reads the proxy's result queue; a result nobody
// waits for (an exchange a peer started, an answer that came too late) goes
// to the unmatched handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "intern/common/time.h"
#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {

// One finished probe exchange as seen by one side.
struct ProbeResult {
  std::string endpoint;  // the other side's "ip:port" (the answer's source)
  ProbeNonce nonce{};
  std::string guid;  // the other side's GUID as read from the answer
  Duration rtt{0};   // initiator: ping recorded to pong received; responder: 0
  bool success = false;
  bool initiator = false;
};

// A bounded queue of results: putting never blocks, taking waits.
class ProbeResultQueue {
 public:
  explicit ProbeResultQueue(size_t capacity) : cap_(capacity) {}
  // False when the queue is full or closed; the result is not kept.
  bool TryPush(ProbeResult r);
  // The next result; nullopt once the queue is closed and empty.
  std::optional<ProbeResult> Pop();
  // The next result within timeout; nullopt otherwise.
  std::optional<ProbeResult> PopFor(Duration timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProbeResult> items_;
  size_t cap_;
  bool closed_ = false;
};

class ProbeWaiters;

// One registration: a one-slot box for its nonce's result.
class ProbeWaiter {
 public:
  // The result and true when it arrives within timeout; otherwise cancels
  // the registration and returns an empty result and false.
  std::pair<ProbeResult, bool> Wait(Duration timeout);
  // Removes the registration; more calls, or after the result, do nothing.
  void Cancel();

 private:
  friend class ProbeWaiters;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ProbeResult> result;
  };
  ProbeWaiter(std::shared_ptr<ProbeWaiters> w, const ProbeNonce& nonce, std::shared_ptr<Slot> slot)
      : w_(std::move(w)), nonce_(nonce), slot_(std::move(slot)) {}
  std::shared_ptr<ProbeWaiters> w_;
  ProbeNonce nonce_;
  std::shared_ptr<Slot> slot_;
};

class ProbeWaiters : public std::enable_shared_from_this<ProbeWaiters> {
 public:
  using Handler = std::function<void(const ProbeResult&)>;
  static std::shared_ptr<ProbeWaiters> Make(Handler unmatched) {
    return std::shared_ptr<ProbeWaiters>(new ProbeWaiters(std::move(unmatched)));
  }
  // Registers a waiter for nonce, replacing an earlier one of that nonce.
  ProbeWaiter Register(const ProbeNonce& nonce);
  // The dispatcher: returns when the queue is closed.
  void Run(ProbeResultQueue& queue);
  // Hands one result on (what Run does with each result).
  void Dispatch(const ProbeResult& r);
  size_t Pending();

 private:
  friend class ProbeWaiter;
  explicit ProbeWaiters(Handler unmatched) : unmatched_(std::move(unmatched)) {}
  void cancel(const ProbeNonce& nonce, const std::shared_ptr<ProbeWaiter::Slot>& slot);

  std::mutex mu_;
  std::map<ProbeNonce, std::shared_ptr<ProbeWaiter::Slot>> waiters_;
  Handler unmatched_;
};

}  // namespace palvenor::connproxy
