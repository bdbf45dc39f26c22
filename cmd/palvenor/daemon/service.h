// The agent's system service: its systemd unit, the service actions the
// command line asks for, and the decision whether this process runs as the
// service.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::daemon {

inline constexpr const char* kServiceName = "palvenor";
inline constexpr const char* kServiceDisplayName = "Palvenor WireGuard Agent";

// The unit file for the agent executable at exe.
std::string UnitText(const std::string& exe);

enum class ServiceStatus { kUnknown = 0, kRunning = 1, kStopped = 2 };
// "Unknown", "Running" or "Stopped".
std::string StatusLabel(ServiceStatus status);

// The service manager as the actions need it.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails with a text containing "already exists" when the unit exists.
  virtual Status Install() = 0;
  // Fails with a text containing "does not exist" when there is no unit.
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual Status Restart() = 0;
  virtual Result<ServiceStatus> Query() = 0;
};

// systemd through systemctl (run by the process runner) and a unit file.
class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(std::string unit_file, std::string exe);
  Status Install() override;
  Status Uninstall() override;
  Status Start() override;
  Status Stop() override;
  Status Restart() override;
  Result<ServiceStatus> Query() override;

 private:
  Status Systemctl(const std::vector<std::string>& words);
  std::string unit_file_;
  std::string exe_;
};

// The service body run by the "run" action.
class ServiceBody {
 public:
  virtual ~ServiceBody() = default;
  virtual Status Start() = 0;
  // Blocks until SIGINT or SIGTERM arrives or the body ends by itself.
  virtual void WaitForStop() = 0;
  virtual Status Stop() = 0;
};

struct ControlDeps {
  ServiceManager* manager = nullptr;
  ServiceBody* body = nullptr;           // needed for "run" only
  std::function<void()> notify_ui;       // the desktop notice after actions
  std::ostream* out = nullptr;           // usage lines (standard output by default)
};

// Performs the action named by args[0] (lower-cased; none means "run") and
// answers the service's status label; "run" answers "" and the run's error.
// Failed manager actions are logged, never returned.
Result<std::string> Control(const std::vector<std::string>& args, const ControlDeps& deps);

// How this process was started, for the role choice.
struct ServiceEnv {
  // systemd runs this machine.
  std::function<bool()> booted;
  // The systemd unit of this process, "" when none.
  std::function<std::string()> own_unit;
};
ServiceEnv SystemServiceEnv();
// True unless systemd started this process as palvenor.service.
bool IsInteractive(const ServiceEnv& env);

}  // namespace palvenor::daemon
