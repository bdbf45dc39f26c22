/*
 * Runs the tunnel identity server and one consumer thread joined by a result queue. Start gives
 * the queue to the server and the thread; the thread passes successful results to
 * HandleTunnelIDResult, which matches a configured peer by GUID and either starts a probe or
 * records contact. SendPing uses the same server and falls back to a WireGuard nudge. The mutex
 * covers the server and queue pointers, while the thread handle is left to Start and Stop, which
 * must not overlap.
 */
#include "intern/agent/tunnel_id.h"

#include "intern/common/log_text.h"
#include "intern/common/thread_name.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/paths/paths.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/signal/signal.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/peer_write.h"

namespace palvenor::agent {

TunnelIDResponder::~TunnelIDResponder() { Stop(); }

// A second Start needs a Stop in between: assigning to a std::thread that is still joinable ends
// the process. The members are set only once the server has started, so after a failure SendPing
// still falls back to the nudge.
void TunnelIDResponder::Start(const std::string& guid, std::function<void(const models::Peer&)> start_probe) {
  if (guid.empty()) return;
  connproxy::TunnelIDOptions opts;
  opts.port = port_;
  opts.guid = guid;
  opts.tunnel_if = paths::WgInterface();
  opts.results = std::make_shared<connproxy::ProbeResultQueue>(32);
  // Lines may quote what packets carried: escaped.
  opts.log = connproxy::LogFunc([](std::string_view line) { logging::Trace("conn", EscapeLogText(line)); },
                                [] { return logging::LevelEnabled(logging::Level::Trace) && logging::AreaEnabled("conn"); });
  auto server = std::make_unique<connproxy::TunnelIDServer>(opts);
  if (auto st = server->Start(); !st) {
    logging::Warnf("startup", "tunnel-id server failed: {}", st.error());
    return;
  }
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  results_ = opts.results;
  consumer_ = std::thread([this, start_probe = std::move(start_probe)] {
    SetThreadName("tunnel-id-res");
    ConsumeResults(start_probe);
  });
}

void TunnelIDResponder::Stop() {
  {
    std::lock_guard lock(mu_);
    if (server_) {
      server_->Stop();
      server_->Wait();
    }
    // Closed after the responder that fills it has stopped; this ends the
    // result consumer.
    if (results_) results_->Close();
  }
  // Joined with the mutex released, because the consumer takes it to fetch the queue, and a probe
  // that pings through SendPing would take it too; joining under the lock could deadlock.
  if (consumer_.joinable()) consumer_.join();
}

TunnelIDOutcome HandleTunnelIDResult(const connproxy::ProbeResult& result, const models::Config& cfg,
                                     stores::PeerStateManager& states,
                                     const std::function<void(const models::Peer&)>& start_probe) {
  // Without the empty check, a result with no GUID would match the first configured peer that has
  // none either.
  if (!result.success || result.guid.empty()) return TunnelIDOutcome::kIgnored;
  const models::Peer* peer = nullptr;
  if (cfg.Wireguard.Peers) {
    for (const auto& p : *cfg.Wireguard.Peers) {
      if (p.GUID == result.guid) {
        peer = &p;
        break;
      }
    }
  }
  if (peer == nullptr) return TunnelIDOutcome::kIgnored;
  if (result.initiator) {
    // The answer to our own ping: the tunnel to the peer carries traffic, so
    // its connection is tested now rather than at the next check.
    logging::Debugf("conn", "{} - async tunnel ping confirmed (rtt={}), triggering probe", peer->Name, result.rtt);
    // The outcome is kProbeStarted even when no callback was given.
    if (start_probe) start_probe(*peer);
    return TunnelIDOutcome::kProbeStarted;
  }
  // A ping the peer sent through the tunnel: it is in contact.
  if (!stores::ConnectionStateMachine(states).RecordContact(peer->NodeID)) {
    return TunnelIDOutcome::kNoStoredState;
  }
  return TunnelIDOutcome::kContactNoted;
}

void TunnelIDResponder::ConsumeResults(const std::function<void(const models::Peer&)>& start_probe) {
  std::shared_ptr<connproxy::ProbeResultQueue> queue;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the queue alive while Pop waits without the mutex, so SendPing and
    // Stop are not held up.
    queue = results_;
  }
  while (auto result = queue->Pop()) {
    // Skips failures before a configuration snapshot is fetched; each handled result gets a
    // snapshot of its own.
    if (!result->success) continue;
    (void)HandleTunnelIDResult(*result, *config_->Snapshot(), *peer_states_, start_probe);
  }
}

void TunnelIDResponder::SendPing(const std::string& ip) {
  {
    // Held during the send so that Stop cannot stop the server midway; the nudge below runs after
    // the lock is released.
    std::lock_guard lock(mu_);
    if (server_) {
      auto st = server_->SendPing(ip);
      if (st) {
        logging::Debugf("conn", "tunnel ping sent to {}", ip);
        return;
      }
      logging::Debugf("conn", "tunnel ping to {} failed: {}, falling back to nudge", ip, st.error());
    }
  }
  wireguard::NudgeWireGuard(ip);
}

// The returned operations share ownership of the responder but get plain pointers to the stores,
// so the stores must outlive them.
connectivity::ConnOps AgentConnOps(std::shared_ptr<TunnelIDResponder> responder, const AgentStores& stores) {
  return connectivity::RealConnOps({.config = stores.config.get(),
                                    .peer_states = stores.peer_states.get(),
                                    .proxy_owner = stores.proxy_owner.get(),
                                    .signal = stores.signal_channel.get()},
                                   [responder = std::move(responder)](const std::string& ip) {
                                     if (responder) {
                                       responder->SendPing(ip);
                                     } else {
                                       wireguard::NudgeWireGuard(ip);
                                     }
                                   });
}

}  // namespace palvenor::agent
