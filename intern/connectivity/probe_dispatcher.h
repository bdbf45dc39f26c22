// The probe dispatcher: one task per process reads the connection proxy's
// probe-result queue and hands each result to the test that waits for its
// nonce. A result nobody waits for, that this node did not start and that
// succeeded, means a peer just reached this node directly: the peer gets
// its direct allowed IPs at once and, unless it is already direct or in
// back-off, a counter-probe a few seconds later (at most one per peer per
// 30 s). Both run on small pools of fixed size: a burst of results never
// makes threads without limit, and a peer has at most one inbound-probe
// action queued or running at a time; what finds no room is dropped.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "intern/connectivity/conn_ops.h"
#include "intern/common/log_limiter.h"
#include "intern/common/worker_pool.h"
#include "intern/models/config.h"
#include "pkg/connproxy/probe_waiters.h"

namespace palvenor::connectivity {

// Delay between an inbound probe and its counter-probe, and the least time
// between two counter-probes of one peer.
inline constexpr Duration kCounterProbeDelay = std::chrono::seconds(3);
inline constexpr Duration kCounterProbeGap = std::chrono::seconds(30);
// Workers and queue room for inbound-probe actions and for counter-probes.
inline constexpr size_t kInboundWorkers = 2;
inline constexpr size_t kInboundQueue = 64;
inline constexpr size_t kCounterProbeWorkers = 4;
inline constexpr size_t kCounterProbeQueue = 64;

struct ProbeDispatcherOptions {
  const ConnOps* ops = &DefaultConnOps();
  // Tests the peer through the connection state machine, with retries (the
  // counter-probe). Unset: counter-probes are only recorded.
  std::function<void(const models::Peer&)> counter_probe;
};

class ProbeDispatcher {
 public:
  explicit ProbeDispatcher(ProbeDispatcherOptions opts) : opts_(std::move(opts)) {}
  // Waits for the inbound-probe and counter-probe tasks; closes the queue
  // it reads and waits for its delivery task.
  ~ProbeDispatcher();
  ProbeDispatcher(const ProbeDispatcher&) = delete;
  ProbeDispatcher& operator=(const ProbeDispatcher&) = delete;

  // Starts the delivery task on queue the first time it is given one; a
  // null queue leaves the dispatcher unstarted. Safe from any task.
  void Start(std::shared_ptr<connproxy::ProbeResultQueue> queue);
  // The waiter table; null before Start.
  std::shared_ptr<connproxy::ProbeWaiters> Waiters() const;

  // What the table does with a result nobody waits for.
  void HandleUnmatched(const connproxy::ProbeResult& r);
  // A peer completed a probe exchange towards this node (runs on the
  // inbound pool when it comes through HandleUnmatched).
  void handleInboundProbe(const connproxy::ProbeResult& r);

  // Waits until no inbound-probe or counter-probe task runs (tests).
  void WaitIdle();

 private:
  void dropped(const char* why, const connproxy::ProbeResult& r);

  ProbeDispatcherOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
  std::shared_ptr<connproxy::ProbeResultQueue> queue_;
  std::thread loop_;

  std::mutex counter_mu_;
  std::map<std::string, Time> last_counter_probe_;  // by NodeID; never pruned

  std::mutex inflight_mu_;
  std::set<std::string, std::less<>> inbound_in_flight_;  // by GUID
  LogLimiter dropped_log_;

  // Last, so that they stop (and wait for their tasks) before the rest goes.
  WorkerPool counter_pool_{kCounterProbeWorkers, kCounterProbeQueue};
  WorkerPool inbound_pool_{kInboundWorkers, kInboundQueue};
};

// ---- the process's dispatcher ----
// Its counter-probe is ProbeSinglePeerFromSignal.

// Starts the process's dispatcher on the result queue of parts' proxy owner
// once the first proxy made it (nothing without an owner); any number of
// calls from any task. The call that starts it gives the parts and the
// sender of the tunnel pings its counter-probes use (null: handshake
// nudges); later calls do not change them, so a process passes the same
// parts and sender everywhere.
void startProbeDispatcher(const Parts& parts, const TunnelPingSender& tunnel_ping);
// The process's waiter table; null until the dispatcher started.
std::shared_ptr<connproxy::ProbeWaiters> GlobalProbeWaiters();

}  // namespace palvenor::connectivity
