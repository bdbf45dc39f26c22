// What the command line's words work with besides their arguments: the
// screens' environment, the command line's own configuration manager, the
// host operations (sudo, the service manager, the upgrade, the doctor's
// probes, the log drop server, the prompts) and the pass `sync` runs when no
// daemon answers. The entry builds one at start and the dispatcher hands it
// to every word; tests build their own. Each member starts as the real one,
// except the two the entry makes: the configuration manager and the local
// sync pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/palvenor/daemon/control.h"
#include "cmd/palvenor/handlers/doctor_command.h"
#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/screens/env.h"
#include "intern/common/error.h"
#include "intern/console/console.h"

namespace palvenor::config {
class ConfigManager;
}

namespace palvenor::handlers {

// Whether systemd runs this host: its run directory exists (under the Paths
// root in tests).
bool SystemdRunsHost();
// The address of the default-route interface without its prefix length.
std::string HostDefaultAddress();
// Where `log send` puts uploads: the build's drop server.
LogDropTarget BuildLogDropTarget();

struct CommandParts {
  // The screens' environment, made afresh for each word.
  std::function<screens::Env()> screen_env = [] { return screens::DefaultEnv(); };
  // The command line's configuration manager (client role), made by the
  // entry; the words that keep the local record in step with the daemon
  // (login, logout, tunnels autostart) and `run` read and write it.
  std::shared_ptr<config::ConfigManager> config;
  // The process's own argument list (program path first), for the sudo
  // re-run of root-only words.
  std::vector<std::string> process_args;
  // Re-runs the argument list under sudo; the real one ends the process.
  std::function<void(const std::vector<std::string>&)> sudo = console::Sudo;
  std::function<bool()> host_runs_systemd = SystemdRunsHost;
  // One pass in this process, for `sync` when the daemon cannot be asked;
  // unset, `sync` fails with the daemon's error.
  std::function<Status()> sync_fallback;
  // The prompts of `login` for a user name and a password.
  std::function<std::string(std::string_view)> prompt_text = [](std::string_view p) { return console::InputText(p); };
  std::function<std::string(std::string_view)> prompt_pass = [](std::string_view p) { return console::InputPass(p); };
  // The router hint's address (HostDefaultAddress).
  std::function<std::string()> default_address = HostDefaultAddress;
  // The service manager and the configuration set-up of `install`.
  ServiceControlFn service_control = daemon::ControlService;
  std::function<void()> setup_config_dir = daemon::SetupConfigDir;
  // The upgrade's environment, target choice and installation (empty
  // members are the real ones).
  UpgradeHooks upgrade;
  DoctorProbes doctor = DoctorProbes::Real();
  LogDropTarget log_drop = BuildLogDropTarget();

  screens::Env Env() const { return screen_env(); }
  // The configuration manager; a missing one is a fault of the builder.
  config::ConfigManager& Config() const;
};

}  // namespace palvenor::handlers
