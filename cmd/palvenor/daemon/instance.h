// The single-instance check: the daemon holds TCP 51820 on every IPv4
// address (the host API's port) for its whole life, so a second daemon
// cannot start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "intern/common/error.h"

namespace palvenor::daemon {

inline constexpr uint16_t kHostAPIPort = 51820;
inline constexpr uint16_t kTunnelIDPort = 51810;

// A listening TCP socket on 0.0.0.0:port, close-on-exec. The same socket is
// handed to the host API server, so nothing can take the port in between.
// Fails with "another Palvenor agent is already running (port N in use) -
// stop it with 'palvenor agent stop'" when the port is taken, or with "port
// N is held by uid U, not by a Palvenor agent" when the socket that holds it
// belongs to a user other than root (and other than this process's own).
// A port held by a socket that is only bound, not listening, gives the
// first text: no table names its owner.
Result<int> ClaimInstancePort(uint16_t port = kHostAPIPort);

// The owner of a TCP socket of this network namespace that listens on the
// local port, from the kernel's IPv4 and IPv6 socket tables; root when any
// such socket is root's; none when no socket listens there.
std::optional<uid_t> PortHolder(uint16_t port);

}  // namespace palvenor::daemon
