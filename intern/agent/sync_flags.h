// The daemon's yes/no flags that live from one sync pass to the next. The
// daemon makes one SyncFlags at start and hands the same object to the sync
// pass (its SyncContext), the program (its options) and the RPC methods
// (their registration); each value is read and written atomically.
#pragma once

#include <atomic>
#include <memory>

namespace palvenor::agent {

struct SyncFlags {
  // The next pass starts the tunnel. Starts as the configuration's AutoStart
  // (set at daemon start); set by the RPC methods that change the listen
  // port, control the tunnel or log in; cleared by the pass that starts the
  // tunnel.
  std::atomic<bool> auto_start_pending{false};

  // The first-sync flag that the pass starting the tunnel sets
  // (tunnelJustStarted) belongs to the connection check (connection_check.h).

  // The signalling set-up was done. Cleared by a pass that finds the channel
  // disconnected or no login, and by the RPC methods that log out or change
  // the configuration server, so that the next pass sets it up again.
  std::atomic<bool> hub_connected{false};

  // The daemon's stop has begun (a signal or Stop). A pass that finds it set
  // ends at its next step without changing anything further; cleared at
  // Start.
  std::atomic<bool> agent_stopping{false};

  // The last configuration download worked. True at start, false after a
  // failed download, true after a good one (kept by the sync pass); while it
  // is false, expired connection test modes are not reverted.
  std::atomic<bool> api_available{true};
};

}  // namespace palvenor::agent
