// Service commands of the command line: `agent` (and its `start`, `stop`,
// `restart` forwarders), `exit`, `install`, `uninstall`, `run`, `reset`,
// the hidden `timeout`, and `upgrade`/`update`. The service manager is
// reached only through the service control operation (systemd when the
// host runs it), which tests replace with a recording one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/upgrade/install.h"

namespace palvenor::handlers {

struct CommandParts;

// The service control operation (CommandParts::service_control): "status",
// "start", "stop", "restart", "install", "uninstall", "run"; answers the
// status label ("Unknown", "Running", "Stopped") or, for "run", "".
using ServiceControlFn = std::function<Result<std::string>(const std::vector<std::string>& args)>;

Status HandleAgent(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleExit(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleInstall(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleUninstall(const CommandParts& parts, const std::vector<std::string>& words);
// `run [exit]`.
Status HandleRun(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleReset(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleTestTimeout(const CommandParts& parts, const std::vector<std::string>& words);

// `upgrade [force] [cli | X | X-cli]` and `upgrade channel [X]`.
Status HandleUpgrade(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleUpgradeChannel(const CommandParts& parts, const std::vector<std::string>& words);
// "latest", "daily", "beta" (or a unique prefix) or a version X.Y.Z.
Result<std::string> resolveUpgradeTarget(const std::string& text);

// What the upgrade command uses besides the daemon
// (CommandParts::upgrade): the upgrade's environment, the target choice and
// the installation (empty members are the real ones).
struct UpgradeHooks {
  std::function<upgrade::UpgradeEnv()> env;
  std::function<upgrade::packageTarget(bool cli, const upgrade::UpgradeEnv&)> resolve_target;
  std::function<Status(const std::string& channel, bool cli, const upgrade::UpgradeEnv&)> run_upgrade;
};

// Puts the service commands' handlers into the command table.
void InstallServiceCommands();

}  // namespace palvenor::handlers
