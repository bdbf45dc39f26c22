/*
 * Installs, controls and queries the agent's systemd unit, and runs the agent body itself when no
 * action or "run" is given. Control lower-cases the action word and then either drives the body
 * through start, wait and stop or calls one manager method and answers with a fresh status label.
 * The manager holds only two paths: the file system tells it whether the unit exists, and
 * systemctl does the rest. Control recognises two expected failures by their text, so the wording
 * in Install and Uninstall is part of the contract.
 */
#include "cmd/palvenor/daemon/service.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "intern/atomic/atomic.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/system/systemd.h"
#include "intern/logging/logging.h"

namespace palvenor::daemon {
namespace {

std::string UnitName() { return std::string(kServiceName) + ".service"; }

}  // namespace

std::string UnitText(const std::string& exe) {
  // Exit status 1 counts as success: a daemon that stops itself (a second
  // instance, too few descriptors, a fatal start-up error) is not restarted,
  // while other failures restart after two minutes. A kill by SIGKILL (the
  // kernel's out-of-memory killer) is a failure and restarts too.
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "ConditionFileIsExecutable={1}\n"
      "Requires=network-online.target\n"
      "After=network-online.target syslog.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=5\n"
      "StartLimitBurst=10\n"
      "\n"
      "[Service]\n"
      "ExecStart={1}\n"
      "Restart=on-failure\n"
      "RestartSec=120\n"
      "SuccessExitStatus=1 2 8\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, exe);
}

std::string StatusLabel(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::kRunning:
      return "Running";
    case ServiceStatus::kStopped:
      return "Stopped";
    default:
      return "Unknown";
  }
}

SystemdManager::SystemdManager(std::string unit_file, std::string exe)
    : unit_file_(std::move(unit_file)), exe_(std::move(exe)) {}

// Runs one systemctl command for at most 60 seconds. The error context names only the first word,
// so a failed {"enable", unit} is reported under "systemctl enable".
Status SystemdManager::Systemctl(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = system::GetRunner().RunChecked({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!r) return Fail(Wrap(fmt::format("systemctl {}", words.empty() ? "" : words[0]), r.error()));
  return {};
}

Status SystemdManager::Install() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With an error code exists does not throw; a path that cannot be examined counts as absent
  // here, and the write below then reports the trouble.
  if (fs::exists(unit_file_, ec)) return Failf("Init already exists: {}", unit_file_);
  fs::create_directories(fs::path(unit_file_).parent_path(), ec);
  if (auto st = atomic::WriteFile(unit_file_, UnitText(exe_), 0644); !st) return st;
  // The unit file has to be on disk before this, because enable reads its [Install] section to
  // learn where to link it.
  if (auto st = Systemctl({"enable", UnitName()}); !st) return st;
  return Systemctl({"daemon-reload"});
}

Status SystemdManager::Uninstall() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(unit_file_, ec)) return Failf("Init does not exist: {}", unit_file_);
  (void)Systemctl({"disable", UnitName()});
  // remove also returns false when the file vanished after the check above. Only a set error code
  // is a failure.
  if (!fs::remove(unit_file_, ec) && ec) return Fail(PathError("remove", unit_file_, ec.value()));
  return Systemctl({"daemon-reload"});
}

Status SystemdManager::Start() { return Systemctl({"start", UnitName()}); }
Status SystemdManager::Stop() { return Systemctl({"stop", UnitName()}); }
Status SystemdManager::Restart() { return Systemctl({"restart", UnitName()}); }

Result<ServiceStatus> SystemdManager::Query() {
  std::error_code ec;
  // Without a unit file the answer is kUnknown and systemctl is not run at all.
  if (!std::filesystem::exists(unit_file_, ec)) return ServiceStatus::kUnknown;
  // Run is used and the exit status ignored, because is-active exits non-zero for a unit that is
  // not active, which is a normal answer here.
  auto r = system::GetRunner().Run({.argv = {"systemctl", "is-active", UnitName()}});
  if (!r) return Fail(r.error());
  std::string state = paths::TrimSpace(r->out);
  // States in transition count as where they are heading: "activating" is running and
  // "deactivating" is stopped.
  if (state == "active" || state == "reloading" || state == "activating") return ServiceStatus::kRunning;
  if (state == "inactive" || state == "failed" || state == "deactivating") return ServiceStatus::kStopped;
  return ServiceStatus::kUnknown;
}

// deps.manager must be set for everything except "run" and "sync", which do not touch it.
Result<std::string> Control(const std::vector<std::string>& args, const ControlDeps& deps) {
  std::string action = args.empty() ? "" : Lower(args[0]);
  std::ostream& out = deps.out != nullptr ? *deps.out : std::cout;
  // Asks again on each call, so the label shows the state after the action; a failed query reads
  // as "Unknown".
  auto status_label = [&] {
    auto s = deps.manager->Query();
    return StatusLabel(s ? *s : ServiceStatus::kUnknown);
  };

  if (action.empty() || action == "run") {
    if (deps.body == nullptr) return Fail("no service body");
    // When Start fails the body is neither waited for nor stopped, so it has to clean up after its
    // own failed start.
    if (auto st = deps.body->Start(); !st) return Fail(st.error());
    deps.body->WaitForStop();
    if (auto st = deps.body->Stop(); !st) return Fail(st.error());
    return std::string();
  }
  if (action == "sync") {
    if (deps.notify_ui) deps.notify_ui();
    return std::string();
  }
  if (action == "status") return status_label();

  Status st;
  if (action == "start") {
    st = deps.manager->Start();
  } else if (action == "stop") {
    st = deps.manager->Stop();
  } else if (action == "restart") {
    st = deps.manager->Restart();
  } else if (action == "install") {
    st = deps.manager->Install();
  } else if (action == "uninstall") {
    st = deps.manager->Uninstall();
  } else {
    // An unknown word still answers the status label, but sends no desktop notice.
    out << "usage: palvenor [action]\n"
        << "valid actions: start, stop, status, restart, install, uninstall\n"
        << std::flush;
    return status_label();
  }
  if (!st) {
    std::string text = st.error().text();
    // Matches the text made by Install. Rewording it there would turn this debug line into a
    // warning.
    if (action == "install" && text.find("already exists") != std::string::npos) {
      logging::Debug("daemon", "Service already exists, will be reinstalled");
    } else if (action == "uninstall" && text.find("does not exist") != std::string::npos) {
      logging::Debug("daemon", "Service does not exist, nothing to uninstall");
    } else {
      logging::Warnf("daemon", "Service control '{}': {}", action, text);
    }
  }
  // Reached after failed actions too, so the desktop program hears of each attempt.
  if (deps.notify_ui) deps.notify_ui();
  return status_label();
}

ServiceEnv SystemServiceEnv() {
  ServiceEnv env;
  env.booted = [] { return system::SystemdBooted(); };
  env.own_unit = [] { return system::OwnSystemdUnit(); };
  return env;
}

// Checks booted first, and own_unit is asked only on a systemd machine. An empty function counts
// as a "no", so a default ServiceEnv is interactive.
bool IsInteractive(const ServiceEnv& env) {
  if (!env.booted || !env.booted()) return true;
  return !env.own_unit || env.own_unit() != UnitName();
}

}  // namespace palvenor::daemon
