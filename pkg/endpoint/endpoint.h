// Whether an endpoint address can be dialled from another network at all.
//
// Endpoints that only make sense inside some local network (loopback,
// private, link-local, carrier-grade NAT space) are useless to a peer
// elsewhere; the configuration download and the stored configuration's
// clean-up drop them.
#pragma once

#include <optional>
#include <string_view>

#include "intern/common/netaddr.h"

namespace palvenor::endpoint {

// The address of an endpoint text: the host of "host:port" or "[v6]:port",
// or the whole text when it has no port. nullopt for an empty text or a host
// that is not a literal address. A zone ("fe80::1%eth0") is dropped.
// IPv4 addresses written in IPv6 form are returned as IPv4.
std::optional<IPAddr> HostIP(std::string_view endpoint);

// True when the endpoint's address is loopback, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local unicast (169.254/16, fe80::/10),
// link-local multicast (224.0.0.0/24, IPv6 multicast of link-local scope) or
// inside 100.64.0.0/10. Host names and empty texts count as dialable.
bool IsUndialable(std::string_view endpoint);

}  // namespace palvenor::endpoint
