// The control methods: version, the two test aids, upgrade, tunnel
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// auto-start and control, and the sync, retest and routes tasks.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "intern/common/clock.h"
#include "intern/connectivity/connection_check.h"
#include "intern/agent/agent_parts.h"
#include "intern/agent/events.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/agent/task_running.h"
#include "intern/common/worker_pool.h"
#include "intern/central/remote_cli.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/routes/wg_routes.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::agentrpc {

using agent::AgentRouteSources;
using agent::NotifyUIofChange;
using agent::SyncRunning;

namespace {

// An upgrade started at second 100 blocks further ones until second 700; at exactly 700 the
// difference is no longer below 600 and a new one may start.
constexpr auto kUpgradeHold = std::chrono::seconds(600);
constexpr auto kTestExitWait = std::chrono::seconds(30);
constexpr auto kTestExitTick = std::chrono::milliseconds(100);
constexpr auto kTestExitDelay = std::chrono::milliseconds(500);

// When the upgrade flag was set (steady clock, nanoseconds); 0: clear. The
// flag counts as set for kUpgradeHold after that.
std::atomic<int64_t> upgrade_started{0};

// The steady clock does not jump when the system time is set, so the hold time cannot be cut short
// or stretched by a clock change.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace methods {

Status Version(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["Version"] = paths::Version();
  reply["Build"] = paths::Build();
  reply["NodeType"] = paths::NodeType();
  reply["AccountID"] = agent.config().GetConfigCopy().AccountID;
  return {};
}

// Holds the call for ten seconds before it answers, so that a caller with a shorter limit can see
// its own timeout at work.
Status TestTimeout(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  SleepFor(std::chrono::seconds(10));
  reply["Message"] = "This should not be seen";
  return {};
}

Status RunUpgrade(agent::Agent&, const DaemonMethodHooks& hooks, const rpc::Map&, rpc::Map& reply) {
  int64_t now = SteadyNanos();
  int64_t started = upgrade_started.load();
  // Claims the flag without a lock. If two calls both read 0, one exchange succeeds; the other
  // fails, gets the winner's time loaded into started, and is refused on the next round. The weak
  // exchange may also fail without cause, which the loop absorbs.
  for (;;) {
    bool held = started != 0 && now - started < std::chrono::nanoseconds(kUpgradeHold).count();
    if (held) return Fail("upgrade already in progress");
    if (upgrade_started.compare_exchange_weak(started, now)) break;
  }
  auto pid = central::RunDetachedCLI({"upgrade latest"}, hooks.remote_cli);
  if (!pid) {
    // Nothing was started, so the flag is cleared and the next call need not wait out the hold
    // time.
    upgrade_started.store(0);
    return Fail(pid.error());
  }
  logging::Infof("upgrade", "upgrade subprocess started via Daemon.RunUpgrade");
  // Tells that the subprocess was started, not that the upgrade is done. The flag stays set and
  // runs out by time.
  reply["Success"] = true;
  return {};
}

Status TunnelAutoStart(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  auto value = BoolArg(args, "Value");
  logging::Debugf("daemon", "Setting AutoStart: {}", value.value_or(false));
  // BoolArg gives nothing when the key is absent, so a missing value is an error and is not taken
  // as false, although the log line above prints false for it.
  if (!value) {
    logging::Debug("daemon", "TunnelAutoStart: missing command");
    return Fail("TunnelAutoStart: missing command");
  }
  auto& mgr = agent.config();
  // Held over the change, the save and the read back into the reply, as SaveWhileLocked expects
  // the caller to own this mutex.
  std::unique_lock lock(mgr.Mutex());
  mgr.Instance().AutoStart = *value;
  (void)mgr.SaveWhileLocked();
  reply["AutoStart"] = mgr.Instance().AutoStart;
  NotifyUIofChange();
  return {};
}

Status TunnelControl(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  const std::string* command = TextArg(args, "Command");
  logging::Debugf("daemon", "TunnelControl: {}", command != nullptr ? *command : std::string());
  if (command == nullptr) {
    logging::Debug("daemon", "TunnelControl: missing command");
    return Fail("TunnelControl: missing command");
  }
  if (*command == "start") {
    // Set before the start call, so the wish to start is already recorded when the tunnel code
    // runs.
    agent.flags()->auto_start_pending = true;
    agent.tunnel()->WireguardTunnelStart();
  } else {
    // Reached by every command text other than "start", not just by "stop".
    agent.tunnel()->WireguardTunnelStop();
  }
  NotifyUIofChange();
  return {};
}

Status RunRoutesUpdate(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  const std::string* task = TextArg(args, "Task");
  if (task == nullptr) return Fail("RunRoutesUpdate: missing command");
  logging::Debugf("daemon", "RunRoutesUpdate: {}", *task);
  if (*task == "updateroutes") {
    // The job owns copies of what it uses, so it does not depend on this call's variables. A
    // success answer means the job was accepted; its outcome is not reported.
    if (!RunShortJob([cfg = agent.config().GetConfigCopy(), config = agent.stores().config] {
          routes::WGRoutesUpdate(cfg, AgentRouteSources(config));
        })) {
      return Fail("RunRoutesUpdate: too many jobs waiting");
    }
  }
  return {};
}

Status TestExit(agent::Agent&, const DaemonMethodHooks& hooks, const rpc::Map&, rpc::Map& reply) {
  logging::Infof("debug", "TestExit: Waiting for any running sync to complete...");
  reply["Message"] = "Waiting for sync to complete";
  auto deadline = MonotonicNow() + kTestExitWait;
  for (;;) {
    // Sleeps before the first look, so even an idle agent waits one tick of 100 ms.
    SleepFor(kTestExitTick);
    if (!SyncRunning().Get()) {
      logging::Infof("debug", "TestExit: Sync complete, exiting gracefully");
      reply["Status"] = "Sync completed, exiting";
      break;
    }
    if (MonotonicNow() >= deadline) {
      logging::Warnf("debug", "TestExit: Timeout waiting for sync, exiting anyway");
      // The text names the 30 seconds of kTestExitWait and has to be changed together with it.
      reply["Warning"] = "Sync did not complete within 30 seconds";
      break;
    }
  }
  // The reply leaves before the exit.
  std::thread([exit_process = hooks.exit_process] {
    // The thread is detached and outlives this call, which is why it holds its own copy of the
    // exit hook.
    SleepFor(kTestExitDelay);
    logging::Infof("debug", "TestExit: Exiting daemon (WireGuard tunnels left intact)");
    exit_process(0);
  }).detach();
  return {};
}

Status RunAgentTask(agent::Agent& agent, const DaemonMethodHooks& hooks, const rpc::Map& args, rpc::Map&) {
  const std::string* task = TextArg(args, "Task");
  if (task == nullptr) return Fail("RunAgentTask: missing command");
  if (*task == "sync") {
    // The hook is optional; without it the task is answered with success and no sync is started.
    if (hooks.start_sync) hooks.start_sync();
    return {};
  }
  if (*task == "retest") {
    // A retest needs a running tunnel, so the call fails with the reason text instead of queueing
    // a job.
    if (std::string reason = meshReason(agent); !reason.empty()) return Fail(reason);
    const std::string* filter = TextArg(args, "Filter");
    if (!RunShortJob([f = filter != nullptr ? *filter : std::string(), conn_ops = agent.conn_ops()] {
          connectivity::RunRetestTask(f, connectivity::DefaultConnectionCheckDeps(conn_ops));
        })) {
      return Fail("retest: too many jobs waiting");
    }
    return {};
  }
  return {};
}

}  // namespace methods

// An empty text means the tunnel is up. The tunnel state is asked first, so the login state
// matters only when the tunnel is down, and there it picks which of the two texts is given.
std::string meshReason(agent::Agent& agent) {
  if (wireguard::GetTunnelState()) return "";
  if (agent.config().GetConfigCopy().Authenticated) return "tunnel stopped";
  return "not authenticated - run: palvenor login";
}

}  // namespace palvenor::agentrpc
