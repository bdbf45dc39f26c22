/*
 * Lists, checks, adds and deletes the IPv4 routes of one interface. Listing goes through the
 * netlink dump, while the check and the changes run the `ip` tool. Before a command is built,
 * CheckRouteArgs turns the interface and destination into canonical text, so commands, log lines
 * and comparisons share one spelling. In a tool result a truthy error field means the run
 * succeeded; otherwise the output text decides between harmless, device missing and real failure.
 * No state is kept between calls.
 */
#include "intern/hostnet/routes_host.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "intern/common/netaddr.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostargs.h"
#include "intern/hostnet/route_list.h"

namespace palvenor::hostnet {
namespace {

constexpr std::string_view kArea = "routes";

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct RouteArgs {
  std::string iface;
  std::string dest;
};

// Empty values are tested before parsing, and the interface before the destination, so two bad
// arguments give the interface's error.
Result<RouteArgs> CheckRouteArgs(std::string_view iface, std::string_view dest) {
  if (iface.empty()) return Fail("interface cannot be empty");
  if (dest.empty()) return Fail("subnet cannot be empty");
  auto name = CanonicalIfaceName(iface);
  if (!name) return Fail(name.error());
  auto d = CanonicalRouteDest(dest);
  if (!d) return Fail(d.error());
  return RouteArgs{*name, *d};
}

// The destination as `ip route list` prints it: host routes without "/32".
std::string ListedForm(const std::string& dest) {
  if (dest.ends_with("/32")) return dest.substr(0, dest.size() - 3);
  return dest;
}

}  // namespace

Result<std::vector<std::string>> IPRoutesByIface(std::string_view iface) {
  std::string name(iface);
  // IF_NAMESIZE counts the closing NUL, so a name of that length or more can't be a link. The
  // lookup separates a missing link, which is an error, from a link without routes, which gives an
  // empty list.
  unsigned ifindex = name.empty() || name.size() >= IF_NAMESIZE ? 0 : if_nametoindex(name.c_str());
  if (ifindex == 0) return Fail("Link not found");
  auto routes = ListMainRoutes(AF_INET);
  if (!routes) return Fail(routes.error());
  std::vector<std::string> dests;
  for (const auto& r : *routes) {
    if (r.dev == name) dests.push_back(r.dest.String());
  }
  return dests;
}

// False also covers refused arguments and a failed command, so it doesn't prove that the route is
// absent.
bool IPRouteExists(std::string_view iface, std::string_view dest) {
  if (iface.empty() || dest.empty()) return false;
  auto args = CheckRouteArgs(iface, dest);
  if (!args) return false;
  auto run = RunTool({"ip", "route", "list", "dev", args->iface});
  if (!run.error) return false;
  const std::string listed = ListedForm(args->dest);
  std::istringstream lines(run.result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first == args->dest || first == listed) return true;
  }
  return false;
}

Status IPRouteAdd(std::string_view iface, std::string_view dest) {
  auto args = CheckRouteArgs(iface, dest);
  if (!args) return Fail(args.error());
  auto run = RunTool({"ip", "route", "add", args->dest, "dev", args->iface});
  if (run.error) {
    logging::Tracef(kArea, "added {} on {}", args->dest, args->iface);
    return {};
  }
  std::string out = run.result.combined();
  if (Contains(out, "File exists")) {
    logging::Debugf(kArea, "Route {} already exists on {}", args->dest, args->iface);
    return {};
  }
  // The fixed text "interface not ready" leads the error so that callers can test for it, and the
  // log stays at debug level because a retry may follow.
  if (Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Interface {} not ready, cannot add route {}", args->iface, args->dest);
    return Fail(Wrap("interface not ready", run.error.error()));
  }
  logging::Errorf(kArea, "Failed to add route {} on {}: {}, output: {}", args->dest, args->iface,
                  run.error.error().text(), paths::TrimSpace(out));
  return Fail(Wrap("failed to add route", run.error.error()));
}

Status IPRouteAddVia(std::string_view iface, std::string_view dest, std::string_view gw) {
  if (iface.empty()) return Fail("interface cannot be empty");
  if (dest.empty()) return Fail("subnet cannot be empty");
  if (gw.empty()) return Fail("gateway IP cannot be empty");
  auto args = CheckRouteArgs(iface, dest);
  if (!args) return Fail(args.error());
  auto via = CanonicalGateway(gw);
  if (!via) return Fail(via.error());
  auto run = RunTool({"ip", "route", "add", args->dest, "via", *via, "dev", args->iface});
  if (run.error) {
    logging::Tracef(kArea, "added {} via {} on {}", args->dest, *via, args->iface);
    return {};
  }
  std::string out = run.result.combined();
  if (Contains(out, "File exists")) {
    logging::Debugf(kArea, "Route {} via {} already exists on {}", args->dest, *via, args->iface);
    return {};
  }
  if (Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Interface {} not ready, cannot add route {} via {}", args->iface, args->dest, *via);
    return Fail(Wrap("interface not ready", run.error.error()));
  }
  logging::Errorf(kArea, "Failed to add route {} via {} on {}: {}, output: {}", args->dest, *via, args->iface,
                  run.error.error().text(), paths::TrimSpace(out));
  return Fail(Wrap("failed to add route via gateway", run.error.error()));
}

Status IPRouteDelete(std::string_view iface, std::string_view dest) {
  auto args = CheckRouteArgs(iface, dest);
  if (!args) return Fail(args.error());
  auto run = RunTool({"ip", "route", "delete", args->dest, "dev", args->iface});
  if (run.error) {
    logging::Tracef(kArea, "deleted {} on {}", args->dest, args->iface);
    return {};
  }
  std::string out = run.result.combined();
  // Either message means the route is gone, since the kernel drops a device's routes together with
  // the device.
  if (Contains(out, "No such process") || Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Route {} does not exist on {}", args->dest, args->iface);
    return {};
  }
  logging::Errorf(kArea, "Failed to delete route {} on {}: {}, output: {}", args->dest, args->iface,
                  run.error.error().text(), paths::TrimSpace(out));
  return Fail(Wrap("failed to delete route", run.error.error()));
}

}  // namespace palvenor::hostnet
