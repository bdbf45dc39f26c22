// Small reachability tools: a one-shot ping, a timed TCP connect and a local
// port-in-use test. None keeps state between calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "intern/common/error.h"

namespace palvenor::hostnet {

// One ICMP echo through the host's `ping` (`ping -c 1 -w 1 <host>`). True
// when a reply line was printed; the tool's error when it fails or exits
// non-zero. host must be an address or a host name (never an option).
Result<bool> PingFast(std::string_view host);

// Connects over IPv4 to host:port within timeout; answers whether it
// connected and the elapsed seconds.
std::pair<bool, double> TCPing(std::string_view host, int port, std::chrono::nanoseconds timeout);

// "udp": whether a UDP bind on the wildcard address of port fails. Any
// "tcp" network name: whether a local connection to port succeeds within
// 1 s. Never reports errors.
bool IsPortInUse(std::string_view proto, int port);

}  // namespace palvenor::hostnet
