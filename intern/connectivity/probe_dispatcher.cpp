#include "intern/connectivity/probe_dispatcher.h"

#include "intern/connectivity/single_peer_probe.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/common/thread_name.h"

namespace palvenor::connectivity {

ProbeDispatcher::~ProbeDispatcher() {
  WaitIdle();
  std::shared_ptr<connproxy::ProbeResultQueue> queue;
  {
    std::lock_guard lock(mu_);
    queue = queue_;
  }
  if (queue) queue->Close();
  if (loop_.joinable()) loop_.join();
}

void ProbeDispatcher::Start(std::shared_ptr<connproxy::ProbeResultQueue> queue) {
  if (!queue) return;
  std::lock_guard lock(mu_);
  if (waiters_) return;
  waiters_ = connproxy::ProbeWaiters::Make([this](const connproxy::ProbeResult& r) { HandleUnmatched(r); });
  queue_ = queue;
  // One delivery loop for the life of the queue, which outlives every
  // proxy of the process.
  loop_ = std::thread([w = waiters_, q = std::move(queue)] {
    SetThreadName("probe-results");
    w->Run(*q);
  });
}

std::shared_ptr<connproxy::ProbeWaiters> ProbeDispatcher::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

void ProbeDispatcher::HandleUnmatched(const connproxy::ProbeResult& r) {
  // A late pong to one of our own probes, a failed exchange or an answer
  // without identity says nothing about the peer reaching us.
  if (r.initiator || !r.success || r.guid.empty()) return;
  {
    std::lock_guard lock(inflight_mu_);
    if (inbound_in_flight_.contains(r.guid)) return;  // that peer's action is still queued or running
    if (!inbound_pool_.TrySubmit([this, r] {
          handleInboundProbe(r);
          std::lock_guard done(inflight_mu_);
          inbound_in_flight_.erase(r.guid);
        })) {
      dropped("busy", r);
      return;
    }
    inbound_in_flight_.insert(r.guid);
  }
}

void ProbeDispatcher::dropped(const char* why, const connproxy::ProbeResult& r) {
  if (uint64_t n = dropped_log_.Take(Now().UnixNanos())) {
    logging::Debugf(kConnArea, "inbound probe from {} dropped ({}, guid={}; {} dropped)", r.endpoint, why, r.guid, n);
  }
}

void ProbeDispatcher::handleInboundProbe(const connproxy::ProbeResult& r) {
  const ConnOps& ops = *opts_.ops;
  const std::shared_ptr<const models::Config> snap = ops.config();
  const models::Config& cfg = *snap;
  if (!cfg.Wireguard.Peers) return;
  const models::Peer* found = nullptr;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (p.GUID == r.guid) {
      found = &p;
      break;
    }
  }
  if (found == nullptr || found->SecureIP.empty()) {
    dropped("no such peer", r);
    return;
  }
  const models::Peer peer = *found;

  auto nets = DirectList(peer);
  if (peer.RelayHost || peer.NodeType == "Server") {
    logging::Debugf(kConnArea, "{} - inbound probe: setting /32", peer.Name);
    (void)ops.set_allowed_ips(peer, ops.relay_subnet(peer, nets), false);
  } else {
    // Keepalive follows the one rule of the full sync: on while the peer
    // has allowed IPs. A quiet write here would be undone by the next pass,
    // and the two would write the device on every pass.
    logging::Debugf(kConnArea, "{} - inbound probe: setting /32", peer.Name);
    auto with_routes = ops.gateway_routes(peer, nets);
    const bool quiet = with_routes.empty();
    (void)ops.set_allowed_ips(peer, with_routes, quiet);
  }

  if (auto st = ops.peer_state(peer.NodeID)) {
    if (st->ConnectMethod == stores::ConnectionState::Direct || st->ConnectMethod == stores::ConnectionState::Local) {
      logging::Tracef(kConnArea, "{} - inbound probe: already {}, skipping counter-probe", peer.Name,
                      stores::String(st->ConnectMethod));
      return;
    }
    if (st->ConnectMethod == stores::ConnectionState::Relayed && !st->DirectCheckNext.IsZero() &&
        st->DirectCheckNext.Sub(Now()) > Duration(0)) {
      logging::Tracef(kConnArea, "{} - inbound probe: relayed with backoff, skipping counter-probe", peer.Name);
      return;
    }
  }

  {
    std::lock_guard lock(counter_mu_);
    Time now = Now();
    auto it = last_counter_probe_.find(peer.NodeID);
    if (it != last_counter_probe_.end() && now.Sub(it->second) < kCounterProbeGap) return;
    last_counter_probe_[peer.NodeID] = now;
  }
  if (!counter_pool_.TrySubmit([this, peer] {
        opts_.ops->sleep(kCounterProbeDelay);
        if (opts_.counter_probe) opts_.counter_probe(peer);
      })) {
    logging::Debugf(kConnArea, "{} - inbound probe: counter-probes busy, skipping", peer.Name);
    std::lock_guard lock(counter_mu_);
    last_counter_probe_.erase(peer.NodeID);
  }
}

void ProbeDispatcher::WaitIdle() {
  inbound_pool_.WaitIdle();
  counter_pool_.WaitIdle();
}

// ---- the process's dispatcher ----

namespace {

struct ProcessDispatcher {
  std::mutex mu;
  ProbeDispatcher* dispatcher = nullptr;
};

ProcessDispatcher& Process() {
  // Never destroyed: its tasks run until the process ends.
  static auto* p = new ProcessDispatcher();
  return *p;
}

}  // namespace

void startProbeDispatcher(const Parts& parts, const TunnelPingSender& tunnel_ping) {
  if (parts.proxy_owner == nullptr) return;
  // No queue before the first proxy: nothing starts, and a later call tries
  // again. The queue outlives every proxy, so one loop serves them all.
  auto queue = parts.proxy_owner->getProxyProbeResults();
  if (!queue) return;
  auto& p = Process();
  ProbeDispatcher* dispatcher = nullptr;
  {
    std::lock_guard lock(p.mu);
    if (p.dispatcher == nullptr) {
      // A counter-probe tests the peer through the connection state machine,
      // with retries, as a probe request from signalling does. Its operations
      // live as long as the dispatcher: never destroyed either.
      const ConnOps* ops = new ConnOps(RealConnOps(parts, tunnel_ping));
      p.dispatcher = new ProbeDispatcher(
          {.ops = ops, .counter_probe = [ops](const models::Peer& peer) { ProbeSinglePeerFromSignal(peer, *ops); }});
    }
    dispatcher = p.dispatcher;
  }
  dispatcher->Start(std::move(queue));
}

std::shared_ptr<connproxy::ProbeWaiters> GlobalProbeWaiters() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.dispatcher != nullptr ? p.dispatcher->Waiters() : nullptr;
}

}  // namespace palvenor::connectivity
