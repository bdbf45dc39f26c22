// The daemon's yes/no flags that live from one sync pass to the next. Each is
// a process-wide value read and written atomically; they are shared with the
// RPC methods and the connection check. `apiAvailable` (whether the last
// configuration download worked) belongs to the central-service code and is
// read there (intern/central/flags.h).
#pragma once

#include <atomic>

#include "intern/central/flags.h"

namespace palvenor::daemon {

// The next pass starts the tunnel. Starts as the configuration's AutoStart
// (set at daemon start); set by the RPC methods that change the listen port,
// control the tunnel or log in; cleared by the pass that starts the tunnel.
inline std::atomic<bool> autoStartPending{false};

// The first-sync flag that the pass starting the tunnel sets
// (tunnelJustStarted) belongs to the connection check (connection_check.h).

// The signalling set-up was done. Cleared by a pass that finds the channel
// disconnected or no login, and by the RPC methods that log out or change
// the configuration server, so that the next pass sets it up again.
inline std::atomic<bool> hubConnected{false};

// The daemon's stop has begun (a signal or Stop). A pass that finds it set
// ends at its next step without changing anything further; cleared at Start.
inline std::atomic<bool> agentStopping{false};

using central::apiAvailable;

}  // namespace palvenor::daemon
