// The agent's tunnel identity responder: the UDP server on the tunnel
// interface that answers and sends identity pings, and the task that takes
// its results. The start-up builds one and hands it to the program (which
// starts it with the node's GUID and stops it at shutdown) and to the
// connectivity tests' operations (which send their tunnel pings through it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "intern/agent/agent_stores.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/models/config.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/tunnel_id.h"

namespace palvenor::agent {

// What one result of the tunnel identity responder led to.
enum class TunnelIDOutcome {
  kIgnored,        // no success, or no configured peer has its GUID
  kProbeStarted,   // the answer to this node's ping: the peer is tested now
  kContactNoted,   // a ping the peer sent: its stored state's LastContact
  kNoStoredState,  // a ping the peer sent, but the peer has no stored state
};
// Handles one result against the configuration cfg: a successful answer to
// this node's own ping starts a test of the peer (start_probe), a ping the
// peer sent marks it in contact now in states.
TunnelIDOutcome HandleTunnelIDResult(const connproxy::ProbeResult& result, const models::Config& cfg,
                                     stores::PeerStateManager& states,
                                     const std::function<void(const models::Peer&)>& start_probe);

class TunnelIDResponder {
 public:
  // port: the responder's UDP port (0: any, for tests); results are
  // handled against the stores' configuration and peer states (only those:
  // the signalling channel's hooks hold the responder).
  TunnelIDResponder(int port, const AgentStores& stores)
      : port_(port), config_(stores.config), peer_states_(stores.peer_states) {}
  ~TunnelIDResponder();
  TunnelIDResponder(const TunnelIDResponder&) = delete;
  TunnelIDResponder& operator=(const TunnelIDResponder&) = delete;

  // Starts the responder for the node's guid (nothing for an empty one) and
  // the task that handles its results, starting peer tests with start_probe.
  void Start(const std::string& guid, std::function<void(const models::Peer&)> start_probe);
  // Stops the responder, then its result task; again is harmless.
  void Stop();
  // An identity ping through the tunnel to ip, or a handshake nudge when
  // the responder does not run or the ping cannot be sent.
  void SendPing(const std::string& ip);

 private:
  void ConsumeResults(const std::function<void(const models::Peer&)>& start_probe);

  const int port_;
  const std::shared_ptr<config::ConfigManager> config_;
  const std::shared_ptr<stores::PeerStateManager> peer_states_;
  std::mutex mu_;
  std::unique_ptr<connproxy::TunnelIDServer> server_;
  std::shared_ptr<connproxy::ProbeResultQueue> results_;
  std::thread consumer_;
};

// The connectivity tests' operations in the agent: the real parts on the
// stores' configuration, peer-state store, proxy owner and signalling
// channel, with tunnel pings through responder (a handshake nudge when it
// is null).
connectivity::ConnOps AgentConnOps(std::shared_ptr<TunnelIDResponder> responder, const AgentStores& stores);

}  // namespace palvenor::agent
