// The window and tray life cycle of the desktop mode: runs on the main
// thread until the program quits, and returns the exit status.
//
// The window, its pages and the agent bridge plug in here. Until they do,
// the life cycle shows the tray icon with its quit item and waits for a
// quit (the item, SIGINT or SIGTERM); it says so in the debug log.
#pragma once

namespace palvenor::ui {

struct StartupOptions {
  bool open_at_start = false;  // the word "open" was on the command line
};

// The entry blocks SIGINT and SIGTERM in every thread before it starts any,
// so the life cycle can wait for them.
int AppStartup(const StartupOptions& options);

}  // namespace palvenor::ui
