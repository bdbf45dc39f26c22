// The agent's entry: the set-up every process makes, then the role. A
// process that systemd started as palvenor.service is the daemon; every
// other run is the command line.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/palvenor/daemon/control.h"
#include "cmd/palvenor/daemon/service.h"
#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/login_commands.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/handlers/settings_commands.h"
#include "cmd/palvenor/screens/env.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpctypes/register.h"
#include "intern/console/console.h"

namespace palvenor {
namespace {

int RunService() {
  models::Config cfg = config::GetConfigManagerClient().GetConfigCopyClient();
  logging::EnableLogging(paths::GetPaths().LogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas.value_or(std::vector<std::string>{}));
  auto result = daemon::ControlService({});
  return result ? 0 : 1;
}

}  // namespace
}  // namespace palvenor

int main(int argc, char** argv) {
  using namespace palvenor;
  // glibc gives every thread that allocates an arena of its own, up to eight
  // per core, and each keeps the memory it once held; the daemon's threads
  // mostly wait and the proxy's data path allocates nothing per packet, so
  // two arenas serve them all. With one, the sync pass and the stores'
  // savers queue for its lock; a second costs no resident memory while the
  // sync loop trims the heap after each pass (measured at 1000 peers: about
  // 5 ms less CPU per idle pass, the same RSS). Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  ::umask(022);
  if (auto st = rpctypes::RegisterTypes(); !st) {
    std::cerr << "Error: " << st.error().text() << "\n";
    return 1;
  }
  // As root a missing config.json is written from defaults, whole, before
  // any word runs; the daemon's own agent reads it again at its start.
  (void)config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon});
  (void)config::GetConfigManagerClient();
  handlers::InstallServiceCommands();
  handlers::InstallScreenCommands();
  handlers::InstallMoreCommands();
  handlers::InstallSettingsCommands();
  handlers::InstallLoginCommands();
  handlers::InstallLogCommands();
  handlers::InstallMeshCommands();

  std::vector<std::string> args(argv, argv + argc);
  handlers::SetProcessArgs(args);
  screens::SetProgramPath(args.empty() ? "palvenor" : args[0]);

  if (!daemon::IsInteractive(daemon::SystemServiceEnv())) return RunService();

  auto elevated = console::IsElevated();
  std::vector<std::string> words(args.begin() + 1, args.end());
  auto st = handlers::RouteCommand(words, elevated.value_or(false));
  if (!st) {
    std::cerr << "Error: " << st.error().text() << "\n" << "Run 'palvenor help' for usage." << std::endl;
    return 1;
  }
  return 0;
}
