#include "cmd/palvenor/daemon/control.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "intern/agent/agent_parts.h"
#include "intern/agent/connectivity_service.h"
#include "intern/agent/foreign_firewalls.h"
#include "intern/agent/events.h"
#include "cmd/palvenor/daemon/leftovers.h"
#include "intern/connectivity/probe_dispatcher.h"
#include "cmd/palvenor/daemon/program.h"
#include "intern/proxyowner/proxy_owner.h"
#include "cmd/palvenor/daemon/service.h"
#include "intern/agent/sync_task.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/firewall/tables.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/routes/relay_routes.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/alerts/webhooks.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/peer_write.h"
#include "intern/wireguard/sync.h"

namespace palvenor::daemon {

using agent::AbsentConnectivityOps;
using agent::AgentConnOps;
using agent::ConnectivityServices;
using agent::MakeCentralHost;
using agent::MakeSyncContext;
using agent::MakeTunnelLifecycle;
using agent::NewDaemonFirewall;
using agent::NotifyUIofChange;
using agent::RemoveAgentFirewall;
using agent::RemoveAgentRoutes;
using agent::SetUINotifier;
using agent::StartConnectivityServices;
using agent::StartupSyncFlags;
using agent::StopConnectivityServices;
using agent::SyncContext;
using agent::SyncTask;
using agent::TunnelIDResponder;

namespace {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/usr/bin/palvenor";
  return std::string(buf, static_cast<size_t>(n));
}

// Tells the desktop program that the agent changed.
Status CallAppConfigChanged() {
  rpcclient::RPCClient client;
  auto r = client.ElevateCallApp("App.ConfigChanged", {});
  if (r) return {};
  return Fail(*r.error);
}

}  // namespace

void InjectDep() {
  // The RPC methods' notifier; the sync pass gets the same call in its
  // context.
  SetUINotifier(CallAppConfigChanged);

  // The signalling handlers of the process's channel write single peers to
  // WireGuard. While the daemon's proxy runs, WireGuard keeps the proxy's
  // loopback endpoints and real endpoints go to the proxy (the hooks
  // installed by Program::Start). Set here at process start, not by the
  // program: a sync pass that the command line runs in its own process uses
  // these writes without a program.
  signal::Default().SetWireGuardOps({
      .SetAllowedIPs = [](std::string_view key, const std::vector<IPPrefix>& nets) {
        return wireguard::SetAllowedIPs(paths::WgInterface(), key, nets);
      },
      .PeerUpdate = [](const models::Peer& p) { return wireguard::UpdateSinglePeer(p); },
      .NudgeWireGuard = [](std::string_view ip) { wireguard::NudgeWireGuard(ip); },
      .ProxyRunning = [] { return proxyowner::GetProxyOwner().ProxyRunning(); },
  });
}

void SetupConfigDir() {
  const std::string dir = paths::GetPaths().ConfigDir;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    logging::Debugf("daemon", "Creating {}", dir);
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  // A missing file is written from the record (the defaults in a fresh
  // process) when this process runs as root.
  auto& mgr = config::GetConfigManager();
  if (auto st = mgr.Load(); !st && st.error().IsErrno(ENOENT) && ::geteuid() == 0) (void)mgr.Save();
}

Result<std::string> ControlService(const std::vector<std::string>& args) {
  SystemdManager manager(paths::GetPaths().SystemdUnitFile, ExecutablePath());
  ProgramOptions options;
  options.exit_after_sync = ExitAfterSyncRequested();
  options.wait_for_network = [](int seconds) { return hostnet::WaitForNetwork(seconds); };
  // One tunnel lifecycle for the whole run: the pass, the RPC methods and
  // the shutdown start and stop the tunnel through it.
  auto tunnel = MakeTunnelLifecycle();
  options.tunnel = tunnel;
  options.stop_tunnel = [tunnel] { tunnel->WireguardTunnelStop(); };
  // The agent's one firewall: the program, its RPC methods, every pass and
  // the shutdown share it.
  std::shared_ptr<firewall::Firewall> fw = NewDaemonFirewall();
  options.remove_firewall = [fw] { RemoveAgentFirewall(*fw); };
  options.remove_routes = RemoveAgentRoutes;
  options.clean_leftovers = [fw] { CleanLeftovers(RealLeftoverOps(fw)); };
  options.interactive = IsInteractive(SystemServiceEnv());
  // The sync pass's proxy, connection check, peer resets and forwarding; the
  // check and the program's peer tests on the agent's operations, and the
  // program drives the process's signalling channel.
  options.tunnel_id = std::make_shared<TunnelIDResponder>(options.tunnel_id_port);
  options.conn_ops = AgentConnOps(options.tunnel_id);
  options.signal_channel = &signal::Default();
  // The program, its RPC methods and every pass share the same two
  // services.
  ConnectivityServices services = StartConnectivityServices(*options.conn_ops, AbsentConnectivityOps(), fw);
  options.firewall = services.firewall;
  // Every pass works with the real operations, the services, and the flags
  // it shares with the program and its RPC methods.
  options.flags = StartupSyncFlags();
  SyncContext ctx =
      MakeSyncContext({}, MakeCentralHost(), tunnel, options.flags, services.connectivity, services.firewall);
  ctx.notify_ui = [] { NotifyUIofChange(CallAppConfigChanged); };
  options.sync_pass = [ctx = std::move(ctx)] { return SyncTask(ctx); };
  options.stop_services = [] {
    StopConnectivityServices();
    alerts::StopAlertSender();
  };
  Program program(options);
  ControlDeps deps{&manager, &program, [] { NotifyUIofChange(); }, nullptr};
  return Control(args, deps);
}

}  // namespace palvenor::daemon
