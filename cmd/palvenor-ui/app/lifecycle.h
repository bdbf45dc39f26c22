// The window and tray life cycle of the desktop mode: runs on the main
// thread until the program quits, and returns the exit status.
//
// The window (title "The Palvenor Network", 600 wide, 400 to 1200 high)
// shows the embedded pages; its start-up steps run on a task of their own:
// the App RPC service, the daemon-log tail, one agent-state pull, the
// window shown only when no user is logged in, then the 5 s poller.
// Closing the window hides it to the tray; the page's Quit ends the
// program, and the tray's Quit, SIGINT and SIGTERM ask the window to close
// and end the process with status 0 two seconds later in any case.
#pragma once

namespace palvenor::config {
class ConfigManager;
}  // namespace palvenor::config

namespace palvenor::ui {

struct StartupOptions {
  bool open_at_start = false;  // the word "open" was on the command line
};

// The entry blocks SIGINT and SIGTERM in every thread before it starts any,
// so the life cycle can wait for them. config is the program's client
// configuration manager, handed to the App.
int AppStartup(const StartupOptions& options, config::ConfigManager& config);

// Ends the process with status 0 after d, whatever else happens.
void ExitAfter(int milliseconds);

}  // namespace palvenor::ui
