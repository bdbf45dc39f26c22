/*
 * Runs one sync pass as a row of gates: Internet, login, then a GUID in the configuration. The
 * first gate that fails ends the pass with an error text. A pass that gets through them sets the
 * sync state to Scanning, notifies the UI and sets it to Waiting.
 */
#include "cmd/palvenor/daemon/sync_task.h"

#include "cmd/palvenor/daemon/events.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/netwk/internet.h"
#include "intern/stores/app_state.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::daemon {
namespace {

std::string RealTunnelState() { return std::string(wireguard::TunnelStateLabel(wireguard::GetTunnelState())); }

}  // namespace

Status SyncTask() {
  auto& app = stores::GetAppStateManager();
  logging::Trace("sync", "=======================================");
  logging::Trace("sync", "starting");
  app.SetAgent("Running");
  app.SetTunnel(RealTunnelState());

  if (!netwk::IsInternetUp()) {
    app.SetInternet("Offline");
    return Fail("sync - no Internet - waiting");
  }
  app.SetInternet("Online");

  auto& manager = config::GetConfigManager();
  // A failed reload is only logged; the pass goes on with the configuration the manager holds.
  if (auto st = manager.Load(); !st) logging::Debugf("sync", "config reload: {}", st.error());
  models::Config cfg = manager.GetConfigCopy();

  if (!cfg.Authenticated || cfg.AuthToken.empty()) {
    if (app.GetTunnel() == "Running") {
      logging::Debug("sync", "Not authenticated - stopping tunnel");
      wireguard::WireguardTunnelStop();
      // Read back rather than assumed, so a tunnel that did not stop is not recorded as stopped.
      app.SetTunnel(RealTunnelState());
    }
    return Fail("sync - not authenticated - waiting");
  }
  if (cfg.GUID.empty()) return Fail("sync - no config yet - waiting");

  app.SetSync("Scanning");
  // The configuration download and the steps that bring the host in line
  // with it follow here as they are built.
  NotifyUIofChange();
  app.SetSync("Waiting");
  return {};
}

}  // namespace palvenor::daemon
