// The kernel's routing tables, read over rtnetlink.
//
// One dump per call, no child process: the sync pass reads the default
// route and the routes on the tunnel every few seconds, and starting the
// `ip` tool for each read costs a process (and the tool's path search) per
// pass. Each entry holds the fields `ip route show` prints for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::hostnet {

// The main routing table's id (RT_TABLE_MAIN).
inline constexpr uint32_t kMainTable = 254;
// Route types (RTN_UNICAST, RTN_UNREACHABLE).
inline constexpr uint8_t kRouteUnicast = 1;
inline constexpr uint8_t kRouteUnreachable = 7;

struct KernelRoute {
  IPPrefix dest;                  // "0.0.0.0/0" or "::/0" for a default route
  std::optional<IPAddr> gateway;  // "via"; none for a link route or a multipath one
  std::string dev;                // the output interface's name, "" when it has none
  uint32_t table = 0;             // "table"
  uint8_t protocol = 0;           // "proto" (2 kernel, 3 boot, 4 static, ...)
  uint8_t type = 0;               // unicast, unreachable, local, ...
  std::optional<uint32_t> metric;

  bool IsDefault() const { return dest.bits() == 0; }
  // The destination as `ip route show` prints it: "default" for /0, a host
  // route without its "/32" or "/128".
  std::string ListedDest() const;
};

// Where a listing comes from: a function that lists every route of one
// family. An empty one means the kernel's netlink dump; a test passes its
// own table.
using RouteLister = std::function<Result<std::vector<KernelRoute>>(int family)>;

// Every route of one family (AF_INET or AF_INET6) in every table, in the
// kernel's order (the order `ip route show` lists them).
Result<std::vector<KernelRoute>> ListRoutes(int family, const RouteLister& lister = {});

// The main table's routes of one family.
Result<std::vector<KernelRoute>> ListMainRoutes(int family, const RouteLister& lister = {});

}  // namespace palvenor::hostnet
