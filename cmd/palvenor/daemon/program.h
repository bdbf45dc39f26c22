// The service body: the daemon's life from the service start to its stop.
// Start refuses a second instance and starts the agent task (limits,
// network wait, signal watcher, WireGuard detection, the servers, then the
// sync loop); Stop waits briefly for a running pass and tears down in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "intern/firewall/firewall_ops.h"
#include "intern/agent/program_control.h"
#include "cmd/palvenor/daemon/limits.h"
#include "intern/agentrpc/rpc_server.h"
#include "cmd/palvenor/daemon/service.h"
#include "intern/agent/sync_flags.h"
#include "intern/agent/sync_loop.h"
#include "intern/agent/agent.h"
#include "intern/apiserver/conntest.h"
#include "intern/connectivity/conn_ops.h"
#include "intern/models/config.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/signal/signal.h"

namespace palvenor::daemon {

using agent::ProgramChannels;
using agent::ProgramControl;
using agent::RequestSync;
using agent::SyncPass;
using agentrpc::AgentRpcServer;
using agentrpc::RpcLimits;

using FirewallOps = firewall::FirewallOps;

struct ProgramOptions {
  uint16_t host_api_port = 51820;
  // The agent the program runs: its passes, its RPC methods and its
  // signalling hooks work with the agent's parts, and the program starts and
  // stops the agent's tunnel identity responder (null: an agent of default
  // parts).
  std::shared_ptr<agent::Agent> agent;
  // "" means the agent socket of the process's paths.
  std::string agent_socket;
  // While an account other than root (not an agent) holds the host API
  // port, the start waits this long and tries again, logging the holder
  // on every try, until the port is free or a stop signal comes.
  Duration instance_retry = std::chrono::seconds(10);
  // End after the first sync pass that ran, leaving the tunnel up
  // (PALVENOR_EXIT_AFTER_SYNC=true).
  bool exit_after_sync = false;
  RlimitOps limits;
  // Waits up to n seconds for a default route.
  std::function<bool(int)> wait_for_network;
  // One sync pass (empty: the agent's RunPass). The program marks its stop
  // in the agent's flags.
  SyncPass sync_pass;
  // How long Stop waits for a running pass.
  Duration stop_wait = std::chrono::seconds(5);
  Duration stop_poll = std::chrono::seconds(1);
  // Teardown steps owned by other parts of the daemon, run in order by the
  // graceful shutdown (each may be empty).
  std::function<void()> stop_tunnel;
  // Removes the agent's firewall tables, before the tunnel stops (not in
  // exit mode).
  std::function<void()> remove_firewall;
  // Removes the gateway kernel routes of disabled routes and every IPv6
  // block, after the firewall tables and before the tunnel stops (not in
  // exit mode).
  std::function<void()> remove_routes;
  // Removes what an agent killed without its shutdown left behind; run by
  // the agent task before its servers start (may be empty).
  std::function<void()> clean_leftovers;
  // Started from a console or without a service manager: the start-up log
  // says "running in console", else "running as service".
  bool interactive = true;
  // Starts a test of one peer in a task of its own (empty: a short job
  // running ProbeSinglePeerFromSignal on the agent's operations).
  std::function<void(const models::Peer&)> start_peer_probe;
  // Takes the connectivity and forwarding services out of use, after the
  // proxy has stopped (may be empty).
  std::function<void()> stop_services;
  // What the host API's connection tests do to WireGuard and the peer
  // (empty members: the defaults of the apiserver package).
  apiserver::ConnTestOps conntest_ops;
  // How "TestExit" ends the process (empty: std::_Exit).
  std::function<void(int)> exit_process;
  // Limits of the local RPC server.
  RpcLimits rpc_limits;
};

// True when PALVENOR_EXIT_AFTER_SYNC is "true".
bool ExitAfterSyncRequested();

class Program final : public ServiceBody, public ProgramControl {
 public:
  explicit Program(ProgramOptions options);
  ~Program() override;

  Status Start() override;
  void WaitForStop() override;
  Status Stop() override;

  // A sync-now request without waiting (a waiting request absorbs it);
  // nothing once the program stops.
  void RequestSync() override;
  AgentRpcServer& rpc() { return rpc_; }
  // The host API's TCP port as claimed at Start (0 before).
  uint16_t host_api_port() const { return host_api_port_; }

 private:
  void RunPalvenorAgent();
  void AgentSteps();
  void OnSignal(int signo);
  void RequestStop();
  // Ends the loop, the connection tests and every call to a server.
  void BeginStop();
  void GracefulShutdown();
  void StartTunnelIDServer(const std::string& guid);

  ProgramOptions options_;
  ProgramChannels channels_;
  AgentRpcServer rpc_;
  // The listener claimed at Start; handed to the host API server, which
  // owns it from then on (-1 after the hand-over).
  std::atomic<int> instance_fd_{-1};
  uint16_t host_api_port_ = 0;
  std::thread agent_;
  std::atomic<bool> signal_seen_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  bool stopped_ = false;
};

}  // namespace palvenor::daemon
