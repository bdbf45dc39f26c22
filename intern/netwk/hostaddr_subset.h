// The few host-address lookups that the loopback probe and the LAN scan
// need: the outbound address, and the default-route interface with its
// address and network. They follow the host address tools' rules (the
// default interface comes from `ip r show 0.0.0.0/0`, its addresses from
// the kernel's interface list) and log in area netwk.
#pragma once

#include <string>
#include <utility>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::netwk {

// The local address the kernel picks to reach the internet (a UDP socket
// "connected" to 8.8.8.8:80, nothing sent); invalid when there is no route.
IPAddr GetAddressOutbound();

// The interface of the default route: "failed to run command: %w" or
// "interface name not found in command output".
Result<std::string> GetDefaultInterfaceName();

// The default interface's first IPv4 address (or, with none, its first
// address of any family); invalid when not found.
IPAddr GetDefaultIP();

// The default interface's first IPv4 network as (network address, prefix
// length) texts; both empty when not found.
std::pair<std::string, std::string> GetDefaultNetwork();

}  // namespace palvenor::netwk
