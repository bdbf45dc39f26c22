#include "cmd/palvenor/daemon/control.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "intern/stores/app_state.h"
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
  auto mgr = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon});
  if (auto st = mgr->Load(); !st && st.error().IsErrno(ENOENT) && ::geteuid() == 0) (void)mgr->Save();
}

Result<std::string> ControlService(const std::vector<std::string>& args) {
  SystemdManager manager(paths::GetPaths().SystemdUnitFile, ExecutablePath());
  // The RPC methods' notifier; the sync pass gets the same call in its
  // context.
  SetUINotifier(CallAppConfigChanged);
  std::string action = args.empty() ? "" : args[0];
  std::transform(action.begin(), action.end(), action.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!action.empty() && action != "run") {
    // A service action: no agent runs in this process, so none is built
    // and no store is opened.
    ControlDeps deps{&manager, nullptr, [] { NotifyUIofChange(); }, nullptr};
    return Control(args, deps);
  }
  ProgramOptions options;
  options.exit_after_sync = ExitAfterSyncRequested();
  options.wait_for_network = [](int seconds) { return hostnet::WaitForNetwork(seconds); };
  // The agent of this host, built once: the program, its RPC methods and
  // every pass share its parts and stores.
  auto agent = std::make_shared<agent::Agent>(agent::HostAgentParts([] { NotifyUIofChange(CallAppConfigChanged); }));
  options.agent = agent;
  // This process is the daemon: started by the service manager (no
  // action) or by the command line's run.
  agent->app_state().SetAgent("Running");
  if (action.empty()) agent->app_state().SetService("Running");
  options.stop_tunnel = [tunnel = agent->tunnel()] { tunnel->WireguardTunnelStop(); };
  options.remove_firewall = [fw = agent->firewall()] { RemoveAgentFirewall(*fw); };
  options.remove_routes = [cfg = agent->stores().config] { RemoveAgentRoutes(*cfg); };
  options.clean_leftovers = [fw = agent->firewall()] { CleanLeftovers(RealLeftoverOps(fw)); };
  options.interactive = IsInteractive(SystemServiceEnv());
  options.stop_services = [stores = agent->stores()] {
    StopConnectivityServices(*stores.proxy_owner);
    stores.alert_sender->Stop();
  };
  Program program(options);
  ControlDeps deps{&manager, &program, [] { NotifyUIofChange(); }, nullptr};
  return Control(args, deps);
}

}  // namespace palvenor::daemon
