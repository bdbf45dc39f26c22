/*
 * Picks between one-shot sub-commands and the desktop program. Main looks only at the first
 * argument: three words are answered on the spot without logging, lock or window, and everything
 * else goes to RunDesktop. RunDesktop then works in a fixed order: signal handlers, log file,
 * configuration, RPC types, single-instance lock, self watch and finally AppStartup, which holds
 * the main thread. The command line is passed along unchanged, because the self watch needs it to
 * start a replaced binary with the same arguments.
 */
#include "cmd/palvenor-ui/app/entry.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cmd/palvenor-ui/app/app_lock.h"
#include "cmd/palvenor-ui/app/lifecycle.h"
#include "cmd/palvenor-ui/app/log_cli.h"
#include "cmd/palvenor-ui/app/quit_signals.h"
#include "cmd/palvenor-ui/app/self_watch.h"
#include "cmd/palvenor-ui/launch/launch_check.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/app_state.h"

namespace palvenor::ui {

// The size test comes first because begin() + 1 is not valid on an empty vector.
bool OpenRequested(const std::vector<std::string>& args) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), "open") != args.end();
}

int Main(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : "";
  // The words after the sub-command: {"palvenor-ui", "log", "follow", "5"} gives {"follow", "5"}.
  // With two arguments or fewer both iterators are end(), so the list is empty.
  const std::vector<std::string> rest(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  if (first == "log") return HandleLogCLI(rest, paths::GetPaths().UILogFile, std::cout, std::cerr);
  if (first == "build") {
    std::cout << paths::Build() << "\n";
    return 0;
  }
  if (first == "launch-check") return uilaunch::LaunchCheck(rest, std::cout);
  return RunDesktop(args);
}

int RunDesktop(const std::vector<std::string>& args) {
  // SIGINT and SIGTERM are caught from here on, on whatever thread the
  // kernel picks, and reach the life cycle's quit waiter.
  const Status quit_signals = InstallQuitSignals();

  logging::EnableLogging(paths::GetPaths().UILogFile, logging::Level::Info);
  // The result of the signal set-up is held until here because the log was not open when it was
  // made. A failure is only a warning, and start-up goes on.
  if (!quit_signals) logging::Warnf("ui", "{}", quit_signals.error());
  // The program's own configuration manager: the client role reads
  // config.json and never writes it.
  const std::unique_ptr<config::ConfigManager> config_manager =
      config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});
  if (auto st = rpctypes::RegisterTypes(); !st) {
    logging::Errorf("daemon", "cannot register the RPC value types: {}", st.error());
    return 1;
  }

  UnixLock lock;
  bool locked = false;
  const char* build_mode = std::getenv(std::string(kBuildModeEnv).c_str());
  // The null test must stay first: a string_view cannot be built from a null pointer.
  if (build_mode == nullptr || std::string_view(build_mode) != "true") {
    if (auto st = AcquireWithRetry(lock, kLockName); !st) {
      logging::Infof("daemon", "Already running: {}", st.error());
      return 1;
    }
    locked = true;
  }

  logging::Infof("daemon", "Starting Palvenor UI...");
  const StartupOptions options{.open_at_start = OpenRequested(args)};

  // args is captured by value, so the thread has its own copy. It becomes the argv of the new
  // image, which keeps a word such as "open" across a restart.
  std::jthread watch([args](std::stop_token stop) { WatchSelf(stop, {.argv = args}, RealWatchDeps()); });
  int status = AppStartup(options, *config_manager);
  // The watch is stopped and joined before the lock is released, so it cannot begin a restart once
  // the lock is gone. This code runs when AppStartup returns, which it does after a failed window
  // run; a normal close ends the process inside it.
  watch.request_stop();
  watch.join();
  if (locked) (void)lock.ReleaseAppLock();
  return status;
}

}  // namespace palvenor::ui
