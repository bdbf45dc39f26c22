// The parts the daemon builds once at start from its process-wide stores and
// hands to those that use them: the host hooks of the configuration download
// and the WireGuard tunnel's start and stop.
#pragma once

#include <memory>

#include "intern/central/host.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::daemon {

// What the configuration download reports of this host: the connection
// proxy's public port, or else the tunnel's local endpoint; the host's own
// answers for the rest.
std::shared_ptr<const central::Host> MakeCentralHost();

// The tunnel's start and stop on the daemon's configuration, application
// state and peer-state store.
std::shared_ptr<const wireguard::Lifecycle> MakeTunnelLifecycle();

}  // namespace palvenor::daemon
