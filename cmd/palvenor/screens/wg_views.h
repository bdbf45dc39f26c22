// The WireGuard views: every WireGuard device of the host as its control
// interface reports it, each live peer joined with what the daemon knows of
// it (DNS name and tunnel address, connection state, the proxy's real
// endpoint behind a loopback port). Read-only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/palvenor/screens/env.h"
#include "intern/common/error.h"
#include "intern/wireguard/device.h"

namespace palvenor::screens {

enum class WGView {
  WG,   // `wg`, `wgw`: the table with the connection label
  WG1,  // key/value blocks with colour codes
  WGF,  // the table with public keys and allowed IPs
  WGA,  // the table with flag columns
  WGK,  // the table with public keys, first peer kept first
};

// Prints the view with the filter text (terms separated by ",") of the
// devices env.wg_devices lists. Fails only when the devices cannot be read;
// nothing is printed then.
Status StatusWGView(WGView view, const Env& env, const std::string& filter);

// The line written before the process ends when the devices cannot be read:
// "yyyy/mm/dd hh:mm:ss <error>" in local time.
std::string WGFatalLine(Time now, const Error& error);

// "-" for the zero time; else the rounded age, "9s", "4m0s", "1h2m3s".
std::string HandshakeAge(Time now, Time handshake);

}  // namespace palvenor::screens
