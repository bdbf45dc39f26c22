// IPv4 forwarding for nodes that carry other nodes' traffic (a relay host, a
// network gateway, a node with virtual devices): switched on now with
// `sysctl -w` and kept on across reboots by a sysctl drop-in file. The agent
// never deletes the drop-in; removing it belongs to the package's uninstall.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {

// The drop-in's exact content (three lines).
inline constexpr std::string_view kSysctlDropInText =
    "# Written by Palvenor: this node forwards mesh traffic (Virtual Devices,\n"
    "# gateway routes, relay). Removed when the package is purged.\n"
    "net.ipv4.ip_forward = 1\n";

// Whether the kernel forwards IPv4 (`sysctl net.ipv4.ip_forward` says "= 1").
// A failed run answers false with its error.
Result<bool> IsIPForwardingEnabled(system::Runner& runner);

// With enable false: only reports the current state, changes nothing.
// With enable true: writes the drop-in (drop_in, the daemon's
// Paths::SysctlDropIn; mode 0644) unless it already holds exactly
// kSysctlDropInText (a failed write is only logged; an empty path writes
// nothing), then runs `sysctl -w net.ipv4.ip_forward=1`. Answers true on
// this path; the error is that of the sysctl run. Every tool runs through
// runner.
std::pair<bool, Status> IPForwardingEnable(system::Runner& runner, const std::string& drop_in, bool enable);

}  // namespace palvenor::firewall
