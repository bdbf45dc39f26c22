// Resolving peer endpoint texts ("host:port") to UDP addresses.
//
// Literal addresses are parsed on the spot. Host names go to the system
// resolver on threads of their own, bounded by a time limit so that a
// stuck resolver cannot hold the caller; callers resolve before they take
// the device lock, never under it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/wireguard/sync_plan.h"

namespace palvenor::wireguard {

inline constexpr std::chrono::milliseconds kResolveLimit{3000};

// One endpoint: an IPv4 answer is preferred over an IPv6 one.
// The texts of texts whose host is a name rather than an address: those
// ResolveUDPAddrs asks the system resolver about. Each once, in order.
std::vector<std::string> HostNameTexts(const std::vector<std::string>& texts);

Result<AddrPort> ResolveUDPAddr(std::string_view text, std::chrono::milliseconds limit = kResolveLimit);

// Every distinct text of texts that resolves, looked up in parallel; the
// whole call takes at most about limit. Texts that fail are left out.
ResolvedEndpoints ResolveUDPAddrs(const std::vector<std::string>& texts,
                                  std::chrono::milliseconds limit = kResolveLimit);

}  // namespace palvenor::wireguard
