// The agent's entry: the set-up every process makes, then the role. A
// process that systemd started as palvenor.service is the daemon; every
// other run is the command line.
#include <malloc.h>
#include <openssl/ssl.h>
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
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/handlers/settings_commands.h"
#include "cmd/palvenor/screens/env.h"
#include "intern/agent/agent.h"
#include "intern/agent/agent_parts.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpctypes/register.h"
#include "intern/console/console.h"

namespace palvenor {
namespace {

// One sync pass in this process, for `sync` when no daemon answers: an
// agent of its own, built for this pass, on this host's stores, with the
// daemon's tunnel start and stop, host hooks and start-up flags and the
// do-nothing connectivity and firewall services.
Status RunLocalSyncPass() {
  const agent::Agent local(agent::PassAgentParts());
  return local.RunPass();
}

int RunService(config::ConfigManager& config) {
  models::Config cfg = config.GetConfigCopyClient();
  logging::EnableLogging(paths::GetPaths().LogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas.value_or(std::vector<std::string>{}));
  auto result = daemon::ControlService({});
  return result ? 0 : 1;
}

}  // namespace
}  // namespace palvenor

int main(int argc, char** argv) {
  using namespace palvenor;
  // OpenSSL's error texts: loading them runs a loader in each of
  // libcrypto's modules and fills a table of some thousands of entries,
  // which keeps about 0.4 MB of pages resident for the life of the daemon.
  // Nothing here reads them: a failed certificate check is reported from
  // the check's own result, and any other OpenSSL failure still shows its
  // code ("error:0A00010B:lib(20)::reason(267)", which `openssl errstr`
  // decodes). Everything else is as before: OpenSSL still reads the
  // system's configuration, here rather than when libcurl first sets it up.
  ::OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  // glibc gives every thread that allocates an arena of its own, up to eight
  // per core, and each keeps the memory it once held; the daemon's threads
  // mostly wait and the proxy's data path allocates nothing per packet, so
  // two arenas serve them all. With one, the sync pass and the stores'
  // savers queue for its lock; a second costs no resident memory while the
  // sync loop trims the heap after each pass (measured at 1000 peers: about
  // 5 ms less CPU per idle pass, the same RSS). Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  // Blocks of 128 kB and more (a configuration's text, an answer's body, a
  // thousand peers' list) always get pages of their own that go back to the
  // system when freed. glibc would otherwise raise that limit to the largest
  // such block ever freed, and a pass's large blocks would then stay resident
  // in the heap after the pass, up to the next trim.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::umask(022);
  if (auto st = rpctypes::RegisterTypes(); !st) {
    std::cerr << "Error: " << st.error().text() << "\n";
    return 1;
  }
  // As root a missing config.json is written from defaults, whole, before
  // any word runs; the daemon's own agent reads it again at its start.
  (void)config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon});
  handlers::InstallServiceCommands();
  handlers::InstallScreenCommands();
  handlers::InstallMoreCommands();
  handlers::InstallSettingsCommands();
  handlers::InstallLoginCommands();
  handlers::InstallLogCommands();
  handlers::InstallMeshCommands();

  // The command line's own configuration manager: it reads config.json and
  // never writes it.
  std::shared_ptr<config::ConfigManager> client_config =
      config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});

  std::vector<std::string> args(argv, argv + argc);
  if (!daemon::IsInteractive(daemon::SystemServiceEnv())) return RunService(*client_config);

  handlers::CommandParts parts;
  const std::string program = args.empty() ? "palvenor" : args[0];
  parts.screen_env = [program] { return screens::DefaultEnv(program); };
  parts.config = client_config;
  parts.process_args = args;
  parts.sync_fallback = RunLocalSyncPass;

  auto elevated = console::IsElevated();
  std::vector<std::string> words(args.begin() + 1, args.end());
  auto st = handlers::RouteCommand(parts, words, elevated.value_or(false));
  if (!st) {
    std::cerr << "Error: " << st.error().text() << "\n" << "Run 'palvenor help' for usage." << std::endl;
    return 1;
  }
  return 0;
}
