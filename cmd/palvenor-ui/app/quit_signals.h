// SIGINT and SIGTERM as a request to quit the desktop program.
//
// The signals are caught by a handler, not left blocked for a waiting
// thread: libraries start threads of their own (the web engine's, some of
// them before the entry runs), and a signal the kernel hands to one of those
// that does not block it would end the process at once. The handler, on
// whichever thread it runs, passes the signal number through a pipe to the
// one thread that waits for it.
#pragma once

#include "intern/common/error.h"

namespace palvenor::ui {

// Installs the handler for SIGINT and SIGTERM (once per process; later calls
// do nothing). Fails when the pipe or the handler cannot be set up.
Status InstallQuitSignals();

// Blocks until SIGINT or SIGTERM came (also one that came before the call)
// and returns its number; 0 when InstallQuitSignals did not succeed.
int WaitForQuitSignal();

}  // namespace palvenor::ui
