#include "cmd/palvenor/daemon/control.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "intern/agent/agent_parts.h"
#include "intern/agent/connectivity_service.h"
#include "intern/agent/events.h"
#include "cmd/palvenor/daemon/leftovers.h"
#include "intern/connectivity/probe_dispatcher.h"
#include "cmd/palvenor/daemon/program.h"
#include "intern/proxyowner/proxy_owner.h"
#include "cmd/palvenor/daemon/service.h"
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

using agent::NotifyUIofChange;
using agent::RemoveAgentFirewall;
using agent::RemoveAgentRoutes;
using agent::SetUINotifier;
using agent::StopConnectivityServices;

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
  // The agent of this host, built once: the program, its RPC methods and
  // every pass share its parts.
  auto agent = std::make_shared<agent::Agent>(agent::HostAgentParts([] { NotifyUIofChange(CallAppConfigChanged); }));
  options.agent = agent;
  options.stop_tunnel = [tunnel = agent->tunnel()] { tunnel->WireguardTunnelStop(); };
  options.remove_firewall = [fw = agent->firewall()] { RemoveAgentFirewall(*fw); };
  options.remove_routes = RemoveAgentRoutes;
  options.clean_leftovers = [fw = agent->firewall()] { CleanLeftovers(RealLeftoverOps(fw)); };
  options.interactive = IsInteractive(SystemServiceEnv());
  options.stop_services = [] {
    StopConnectivityServices();
    alerts::StopAlertSender();
  };
  Program program(options);
  ControlDeps deps{&manager, &program, [] { NotifyUIofChange(); }, nullptr};
  return Control(args, deps);
}

}  // namespace palvenor::daemon
