#include "cmd/palvenor-ui/app/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cmd/palvenor-ui/tray/tray.h"
#include "intern/logging/logging.h"

namespace palvenor::ui {

int AppStartup(const StartupOptions& options) {
  logging::Debugf("ui", "no window in this build (open at start: {}): running with the tray icon only",
                  options.open_at_start);
  // Declared before the tray: the tray's end joins its ready task, which
  // starts this waiter, before the waiter itself goes away.
  std::jthread quit_waiter;
  tray::Tray tray;
  tray.Register(
      [&] {
        tray.SetTooltip("Palvenor Network Status");
        auto quit = tray.AddMenuItem("Quit Palvenor", "Quit the application");
        // A click on the item ends the program the way SIGTERM does.
        quit_waiter = std::jthread([quit](std::stop_token stop) {
          if (quit->clicked().Wait(stop)) ::kill(::getpid(), SIGTERM);
        });
      },
      nullptr);
  tray.Start();

  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  int sig = 0;
  while (sigwait(&quit_signals, &sig) != 0) {
  }
  logging::Infof("ui", "quit requested (signal {})", sig);
  tray.End();
  return 0;
}

}  // namespace palvenor::ui
