// The single-instance check: the daemon holds TCP 51820 on every IPv4
// address (the host API's port) for its whole life, so a second daemon
// cannot start.
#pragma once

#include <cstdint>

#include "intern/common/error.h"

namespace palvenor::daemon {

inline constexpr uint16_t kHostAPIPort = 51820;
inline constexpr uint16_t kTunnelIDPort = 51810;

// A listening TCP socket on 0.0.0.0:port, close-on-exec. The same socket is
// handed to the host API server, so nothing can take the port in between.
// Fails with "another Palvenor agent is already running (port N in use) -
// stop it with 'palvenor agent stop'" when the port is taken.
Result<int> ClaimInstancePort(uint16_t port = kHostAPIPort);

}  // namespace palvenor::daemon
