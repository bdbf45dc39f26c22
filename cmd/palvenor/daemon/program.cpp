#include "cmd/palvenor/daemon/program.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "intern/connectivity/conn_ops.h"
#include "intern/connectivity/connection_orchestrator.h"
#include "intern/agent/events.h"
#include "intern/agent/host_prefs.h"
#include "cmd/palvenor/daemon/instance.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/agentrpc/rpc_methods.h"
#include "cmd/palvenor/daemon/signals.h"
#include "intern/common/worker_pool.h"
#include "intern/connectivity/single_peer_probe.h"
#include "intern/agent/sync_services.h"
#include "intern/agent/task_running.h"
#include "intern/apiserver/server.h"
#include "intern/atomic/atomic.h"
#include "intern/common/log_text.h"
#include "intern/config/manager.h"
#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/stores/app_state.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_write.h"
#include "intern/common/thread_name.h"

namespace palvenor::daemon {

using agent::CurrentStack;
using agent::RequestSync;
using agent::RunSyncLoop;
using agent::RunSyncTask;
using agent::SyncIntervalFromSeconds;
using agent::SyncRunning;
using agentrpc::DaemonMethodHooks;
using agentrpc::RegisterDaemonMethods;

namespace {

// When this process began, before any store's saver could write: temporary
// files newer than this are writes of this process in flight.
const std::chrono::system_clock::time_point g_process_start = std::chrono::system_clock::now();
// The program the signal watcher stops; one signal is handled per program.
std::atomic<Program*> g_signal_target{nullptr};

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

bool ExitAfterSyncRequested() {
  const char* v = std::getenv("PALVENOR_EXIT_AFTER_SYNC");
  return v != nullptr && std::string(v) == "true";
}

Program::Program(ProgramOptions options) : options_(std::move(options)) {
  if (!options_.agent) options_.agent = std::make_shared<agent::Agent>(agent::AgentParts{});
  if (!options_.sync_pass) options_.sync_pass = [agent = options_.agent] { return agent->RunPass(); };
  rpc_.SetLimits(options_.rpc_limits);
  DaemonMethodHooks hooks;
  // A direct pass in a task of its own; skipped while one runs.
  hooks.start_sync = [pass = options_.sync_pass] {
    if (!pass) return;
    std::thread([pass] { (void)RunSyncTask(pass); }).detach();
  };
  hooks.exit_process = options_.exit_process;
  hooks.control = this;
  RegisterDaemonMethods(rpc_, options_.agent, std::move(hooks));
  // Installed before any task starts, so SIGINT and SIGTERM always reach the
  // watcher instead of ending the process.
  static const bool subscribed = [] {
    SignalHub::Get().Subscribe([](int signo) {
      if (Program* p = g_signal_target.load()) p->OnSignal(signo);
    });
    return true;
  }();
  (void)subscribed;
}

Program::~Program() {
  // A pass that outlasted Stop's wait still uses this program; let it end.
  if (agent_.joinable()) agent_.join();
  apiserver::ShutdownAPIServer();
  options_.agent->tunnel_id()->Stop();
  if (int fd = instance_fd_.exchange(-1); fd >= 0) ::close(fd);
  Program* self = this;
  g_signal_target.compare_exchange_strong(self, nullptr);
}

Status Program::Start() {
  logging::Infof("startup", "Palvenor {} v{} b{} starting", paths::NodeType(), paths::Version(), paths::Build());
  logging::Debugf("startup", "logging to {}", paths::GetPaths().LogFile);
  logging::Debug("startup", options_.interactive ? "running in console" : "running as service");
  // A stop signal ends the waits below.
  g_signal_target.store(this);
  auto fd = ClaimInstancePort(options_.host_api_port);
  // A port held by another account is no agent: a squatter must not keep
  // the agent down for good, so the start waits for the port instead of
  // ending (the service manager counts that end as success and would not
  // restart it).
  while (!fd && PortHolder(options_.host_api_port).value_or(0) != 0) {
    logging::Warnf("startup", "{}; trying again in {}", fd.error().text(), FormatDuration(options_.instance_retry));
    std::unique_lock lock(stop_mu_);
    if (stop_cv_.wait_for(lock, options_.instance_retry, [&] { return stop_requested_; })) break;
    lock.unlock();
    fd = ClaimInstancePort(options_.host_api_port);
  }
  if (!fd) {
    std::cerr << fd.error().text() << std::endl;
    return Fail(fd.error());
  }
  instance_fd_ = *fd;
  connectivity::SetConnectionTestsStopping(false);
  options_.agent->flags()->agent_stopping = false;
  httpclient::AllowRequests();
  atomic::OpenWrites();
  // A write that a crash cut short leaves its temporary file behind; no
  // other agent runs now. This process's stores may have begun saving
  // already, so only files older than the process go.
  const std::string state_dir = paths::GetPaths().ConfigDir;
  if (auto removed = atomic::RemoveStaleTemporaries(state_dir, g_process_start); !removed) {
    logging::Warnf("startup", "removing stale temporary files: {}", removed.error());
  } else {
    for (const auto& name : *removed) logging::Infof("startup", "removed stale temporary file {}/{}", state_dir, name);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) host_api_port_ = ntohs(bound.sin_port);
  // What the signalling handlers call back into; the peer tests they start
  // run on this program's operations.
  signal::Channel& channel = options_.agent->signal_channel();
  channel.SetHooks({
      .SyncHook = [this] { RequestSync(); },
      .ProbePeerHook = [ops = options_.agent->conn_ops()](const models::Peer& peer) {
        connectivity::ProbeSinglePeerFromSignal(peer, ops);
      },
      .ProbePeerOnceHook = [ops = options_.agent->conn_ops()](const models::Peer& peer) {
        connectivity::ProbeSinglePeerOnce(peer, ops);
      },
      .UpdateProxyEndpointHook = [proxy = options_.agent->stores().proxy_owner](const models::Peer& peer) {
        proxy->UpdateProxyPeerEndpoint(peer);
      },
      .ClearObservationHook = [proxy = options_.agent->stores().proxy_owner](const std::string& guid) {
        proxy->ClearProxyPeerObservation(guid);
      },
      .TunnelPingHook = [responder = options_.agent->tunnel_id()](const std::string& ip) { responder->SendPing(ip); },
  });
  g_signal_target.store(this);
  agent_ = std::thread([this] {
    SetThreadName("agent");
    RunPalvenorAgent();
  });
  return {};
}

void Program::OnSignal(int signo) {
  // One signal is handled; a second one finds the exit closed already.
  if (signal_seen_.exchange(true)) return;
  logging::Infof("startup", "Shutting down gracefully");
  logging::Debugf("startup", "shutdown - system - received signal {}", SignalName(signo));
  BeginStop();
  RequestStop();
}

void Program::BeginStop() {
  channels_.CloseExit();
  connectivity::SetConnectionTestsStopping(true);
  // A pass that waits on the central service ends now instead of at its
  // download's time-out, and changes nothing once it sees the flag.
  options_.agent->flags()->agent_stopping = true;
  httpclient::CancelRequests();
}

void Program::RequestStop() {
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

void Program::WaitForStop() {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait(lock, [&] { return stop_requested_; });
}

void Program::RunPalvenorAgent() {
  try {
    AgentSteps();
  } catch (const std::exception& e) {
    logging::Errorf("daemon", "PANIC RECOVERED in RunPalvenorAgent: {}", e.what());
    logging::Errorf("daemon", "Stack trace: {}", CurrentStack());
  }
}

void Program::AgentSteps() {
  if (auto st = CheckSystemLimits(options_.limits); !st) {
    logging::Fatalf("daemon", "System limits check failed: {}", st.error());
  }
  logging::Debug("startup", "waiting for network");
  if (options_.wait_for_network && !options_.wait_for_network(60)) {
    logging::Warnf("daemon", "Network not ready after 60 seconds, proceeding anyway");
  }
  models::Config cfg = options_.agent->config().GetConfigCopy();
  size_t n = (cfg.Wireguard.Peers ? cfg.Wireguard.Peers->size() : 0) +
             (cfg.Wireguard.Servers ? cfg.Wireguard.Servers->size() : 0);
  CheckSystemLimitsForPeers(n, options_.limits);

  auto impl = wireguard::GetWgImplementation(cfg);
  std::string name;
  if (impl) {
    name = *impl;
  } else {
    logging::Debugf("daemon", "Failed to determine WireGuard implementation: {}", impl.error());
  }
  wireguard::SetImplementation(name);
  paths::SetWgInterfaceName(paths::DefaultWgInterface);
  logging::Infof("daemon", "WireGuard: {}", name);
  // No other agent runs (the port claim above): what a killed one left is
  // removed before anything of this run is set up.
  if (options_.clean_leftovers) options_.clean_leftovers();

  if (paths::IsKestrova()) {
    logging::Debug("startup", "setting up firewall infrastructure for Kestrova");
    if (auto st = options_.agent->firewall()->SetupFirewallLinux(true); !st) {
      logging::Warnf("startup", "firewall setup failed: {} (will retry in sync)", st.error());
    }
  }

  std::string socket = options_.agent_socket.empty() ? paths::GetPaths().AgentSocket : options_.agent_socket;
  if (auto st = rpc_.Start(socket); !st) logging::Fatalf("daemon", "{}", st.error().text());

  // The host API serves the very listener that the single-instance check
  // claimed, so the port is never free in between.
  apiserver::ServerOptions api;
  api.listen_fd = instance_fd_.exchange(-1);
  api.port = host_api_port_;
  api.conntest.ops = options_.conntest_ops;
  api.config = [cfg = options_.agent->stores().config] { return cfg->GetConfigCopy(); };
  api.conntest.states = &options_.agent->peer_states();
  api.conntest.modes = &options_.agent->test_modes();
  (void)apiserver::StartAPIServer(std::move(api));

  if (!cfg.GUID.empty()) StartTunnelIDServer(cfg.GUID);

  logging::Infof("startup", "Service ready");
  if (options_.exit_after_sync) {
    (void)RunSyncTask(options_.sync_pass);
    channels_.CloseExit();
    RequestStop();
  } else {
    RunSyncLoop(channels_, SyncIntervalFromSeconds(cfg.SyncInterval), options_.sync_pass);
  }
  // The signal watcher has said it already when a signal ended the loop.
  if (!signal_seen_.load()) logging::Infof("startup", "Shutting down gracefully");
}

Status Program::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  logging::Debugf("daemon", "Stop() called for {} service", kServiceName);
  BeginStop();
  auto start = MonotonicNow();
  while (SyncRunning().Get()) {
    logging::Debugf("daemon", "{} is stopping...", kServiceName);
    if (MonotonicNow() - start > options_.stop_wait) {
      logging::Warnf("daemon", "Stop timeout reached, forcing stop");
      break;
    }
    SleepFor(options_.stop_poll);
  }
  // The agent task ends between passes; one still in a pass is joined when
  // the program goes away.
  if (agent_.joinable() && !SyncRunning().Get()) agent_.join();
  GracefulShutdown();
  // The shutdown's own flush was the last write: a pass that outlasted the
  // wait above must not rewrite a state file after the agent has stopped.
  atomic::CloseWrites();
  g_signal_target.store(nullptr);
  logging::Debug("startup", "shutdown - agent - stopped");
  logging::Infof("startup", "Palvenor Agent stopped");
  logging::ResetOutput();
  return {};
}

void Program::GracefulShutdown() {
  logging::Debug("startup", "shutdown - system - executing graceful shutdown");
  rpc_.Shutdown();
  apiserver::ShutdownAPIServer();
  // Still here when the agent task never reached the hand-over.
  if (int fd = instance_fd_.exchange(-1); fd >= 0) ::close(fd);
  options_.agent->tunnel_id()->Stop();
  options_.agent->proxy_owner().stopProxy();
  if (options_.stop_services) options_.stop_services();
  auto& app = options_.agent->app_state();
  if (!options_.exit_after_sync) {
    // In exit mode the tunnel, its routes and firewall stay as they are.
    options_.agent->test_modes().Shutdown();
    if (options_.remove_firewall) options_.remove_firewall();
    if (options_.remove_routes) options_.remove_routes();
    if (auto st = options_.agent->firewall()->RestoreRedirects(); !st) {
      logging::Warnf("startup", "restoring ICMP redirects: {}", st.error());
    }
    if (options_.stop_tunnel) options_.stop_tunnel();
    app.SetTunnel(std::string(wireguard::TunnelStateLabel(wireguard::GetTunnelState())));
  }
  app.SetAgent("Stopped");
  options_.agent->FlushStores();
}

void Program::RequestSync() {
  if (!channels_.ExitClosed()) channels_.RequestSync();
}

void Program::StartTunnelIDServer(const std::string& guid) {
  auto start_probe = options_.start_peer_probe;
  if (!start_probe) {
    // On the short-job pool: answered pings come every pass, and a probe
    // that finds the queue full waits for the next answer.
    start_probe = [ops = options_.agent->conn_ops()](const models::Peer& peer) {
      if (!RunShortJob([peer, ops] { connectivity::ProbeSinglePeerFromSignal(peer, ops); })) {
        logging::Debugf("conn", "{} - probe skipped, too many jobs waiting", peer.Name);
      }
    };
  }
  options_.agent->tunnel_id()->Start(guid, std::move(start_probe));
}

}  // namespace palvenor::daemon
