// IPv4 kernel routes on one interface.
//
// Changes run `ip route` through the process runner and read its output:
// an add that finds the route present and a delete that finds the route or
// the device gone count as success, so two tasks may race on the same route.
// A missing device on add is its own error ("interface not ready") so that
// callers can retry on the next pass. Destinations and gateways are parsed
// and printed canonically first; default-route forms are refused before any
// command runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::hostnet {

// The destinations of the link's IPv4 routes in the main table, as prefix
// texts in listing order; a default route is "0.0.0.0/0". Read over netlink.
Result<std::vector<std::string>> IPRoutesByIface(std::string_view iface);
// True when `ip route list dev <iface>` lists the destination.
bool IPRouteExists(std::string_view iface, std::string_view dest);
Status IPRouteAdd(std::string_view iface, std::string_view dest);
Status IPRouteAddVia(std::string_view iface, std::string_view dest, std::string_view gw);
Status IPRouteDelete(std::string_view iface, std::string_view dest);

}  // namespace palvenor::hostnet
