// IPv6 blocks: "unreachable" IPv6 routes in table main, marked with routing
// protocol 78 so that the agent's blocks can be told from every other route.
//
// The routing code works out which prefixes must not be reached over IPv6
// (named gateway-route destinations whose IPv6 traffic would bypass the
// gateway) and hands the complete list here; this makes the kernel's set of
// blocks equal to it. The caller serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/hostnet/route_list.h"

namespace palvenor::firewall {

// The routing protocol number of the agent's IPv6 blocks.
inline constexpr std::string_view kIPv6BlockProto = "78";
inline constexpr uint8_t kIPv6BlockProtoNumber = 78;

// Makes the blocks equal to `prefixes` (IPv6 prefixes; a bare address is its
// /128). Missing blocks are added, blocks not wanted any more are removed;
// every change is tried, and the failures come back as one error whose text
// joins "add <prefix>: <output>" / "del <prefix>: <output>" with "; ". With
// no IPv6 on the host, or IPv6 switched off, nothing is done and no error
// returned. Wanted and present blocks are compared as networks.
// disable_file is the switch that tells whether IPv6 is off; routes lists
// the present blocks (the kernel's routes when empty).
inline constexpr std::string_view kIPv6DisableFile = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
Status SetIPv6Blocks(const std::vector<std::string>& prefixes, std::string_view disable_file = kIPv6DisableFile,
                     const hostnet::RouteLister& routes = {});

// The blocks the kernel holds (or routes lists), as `ip` prints them (a
// /128 without its length), in listing order.
Result<std::vector<std::string>> ListIPv6Blocks(const hostnet::RouteLister& routes = {});

}  // namespace palvenor::firewall
