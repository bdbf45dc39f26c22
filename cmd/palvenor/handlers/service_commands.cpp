#include "cmd/palvenor/handlers/service_commands.h"

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "cmd/palvenor/daemon/control.h"
#include "cmd/palvenor/handlers/commands.h"
#include "intern/config/manager.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/app_state.h"

namespace palvenor::handlers {

Status HandleRun(const std::vector<std::string>& words) {
  std::string first = words.empty() ? "" : words[0];
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool exit_mode = first == "exit";
  if (exit_mode) {
    std::cout << "Running in exit mode - will exit after initial sync (leaving WireGuard running)" << std::endl;
  }
  models::Config cfg = config::GetConfigManagerClient().GetConfigCopyClient();
  logging::EnableLogging(config::GetPaths().LogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas.value_or(std::vector<std::string>{}));
  stores::GetAppStateManager().SetAgent("Running");
  if (exit_mode) ::setenv("PALVENOR_EXIT_AFTER_SYNC", "true", 1);
  auto run = daemon::ControlService({"run"});
  if (!run) {
    // The daemon could not start (another agent runs, or its set-up
    // failed) and has said why on standard error. End with status 1 as the
    // service role does, so scripts and supervisors see the failure.
    std::exit(1);
  }
  if (exit_mode) {
    std::cout << "Agent exited - WireGuard tunnel remains active" << std::endl;
    ::unsetenv("PALVENOR_EXIT_AFTER_SYNC");
  }
  return {};
}

void InstallServiceCommands() { SetHandler("run", HandleRun); }

}  // namespace palvenor::handlers
