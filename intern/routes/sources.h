// What the route code reads from the host and the daemon, behind one seam.
//
// Each function has a default that reads the real thing; the callers hand
// the sources to the route steps, and tests and benchmarks replace any of
// them. An unset member keeps its default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/models/config.h"

namespace palvenor::routes {

struct Sources {
  // A fresh snapshot of the live configuration, shared and never changed;
  // the caller gives it (the daemon: its configuration manager's snapshot).
  // CompleteSources leaves it unset; a route step without one uses the
  // record it was handed.
  std::function<std::shared_ptr<const models::Config>()> config_snapshot;
  // The allowed IPs of every peer of the WireGuard device on `iface`
  // (default: the device write step's read of this pass when no write of
  // ours followed it, see wireguard::SharedDeviceRead, else
  // wireguard::GetIfcPeers; a live read of the device either way).
  std::function<Result<std::vector<IPPrefix>>(const std::string& iface)> device_allowed_ips;
  // The destinations of the interface's IPv4 routes, one netlink listing
  // (default: hostnet::IPRoutesByIface).
  std::function<Result<std::vector<std::string>>(const std::string& iface)> list_routes;
  // The interface's own IPv4 address (default: hostnet::GetAddress).
  std::function<Result<std::string>(const std::string& iface)> own_address;
};

// sources with every unset member but config_snapshot set to its default.
Sources CompleteSources(Sources sources);

}  // namespace palvenor::routes
