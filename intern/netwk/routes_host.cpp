/*
 * Lists, checks, adds and deletes IPv4 routes of one interface. The listing talks to the kernel
 * over a netlink socket, with OnRoute collecting the matches from each reply; the other functions
 * run the `ip` tool and judge the outcome by its status and output text. Before the tool runs,
 * CheckRouteArgs brings interface and destination into canonical form. Adding a route that exists
 * and deleting one that is gone both succeed, so callers can repeat either.
 */
#include "intern/netwk/routes_host.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include "intern/common/netaddr.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/netwk/hostargs.h"

namespace palvenor::netwk {
namespace {

constexpr std::string_view kArea = "routes";

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct RouteArgs {
  std::string iface;
  std::string dest;
};

// Emptiness is tested first to give its own message. Callers must use the returned forms, not
// their own arguments, in the command and in comparisons.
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
  // Removes the three characters of "/32"; other prefix lengths stay as they are.
  if (dest.ends_with("/32")) return dest.substr(0, dest.size() - 3);
  return dest;
}

// Handed to OnRoute through libmnl's void pointer: the interface to match, and the destinations
// found so far across the replies.
struct DumpState {
  unsigned ifindex = 0;
  std::vector<std::string> dests;
};

// Called for each route message of the dump. Returning MNL_CB_OK for a route that does not match
// skips it and lets the dump go on.
int OnRoute(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET) return MNL_CB_OK;
  // This header field has 8 bits, so it cannot hold a table id such as 1000; the RTA_TABLE
  // attribute carries the full 32-bit id and replaces it below.
  uint32_t table = rtm->rtm_table;
  uint32_t oif = 0;
  bool has_dst = false;
  std::array<uint8_t, 4> dst{};
  // libmnl takes a plain function pointer, so the lambda cannot capture; it reaches the locals
  // through these pointers.
  struct Attrs {
    uint32_t* table;
    uint32_t* oif;
    bool* has_dst;
    std::array<uint8_t, 4>* dst;
  } attrs{&table, &oif, &has_dst, &dst};
  mnl_attr_parse(
      nlh, sizeof(*rtm),
      [](const nlattr* attr, void* p) -> int {
        auto* a = static_cast<Attrs*>(p);
        switch (mnl_attr_get_type(attr)) {
          case RTA_TABLE:
            if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) *a->table = mnl_attr_get_u32(attr);
            break;
          case RTA_OIF:
            // A route without this attribute keeps oif at 0, which matches no interface because
            // the caller has refused index 0.
            if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) *a->oif = mnl_attr_get_u32(attr);
            break;
          case RTA_DST:
            // The length test keeps the copy within both the attribute and the four-byte array.
            if (mnl_attr_get_payload_len(attr) == 4) {
              std::memcpy(a->dst->data(), mnl_attr_get_payload(attr), 4);
              *a->has_dst = true;
            }
            break;
          default:
            break;
        }
        return MNL_CB_OK;
      },
      &attrs);
  // Must follow the attribute parsing, since table and interface are final only then.
  if (table != RT_TABLE_MAIN || oif != st->ifindex) return MNL_CB_OK;
  // The kernel leaves out the destination of a default route.
  if (!has_dst) {
    st->dests.push_back("0.0.0.0/0");
  } else {
    st->dests.push_back(IPPrefix(IPAddr::V4(dst[0], dst[1], dst[2], dst[3]), rtm->rtm_dst_len).String());
  }
  return MNL_CB_OK;
}

}  // namespace

Result<std::vector<std::string>> IPRoutesByIface(std::string_view iface) {
  std::string name(iface);
  // IF_NAMESIZE includes the terminating zero, so a name of that length cannot exist. Index 0 is
  // never a real interface and stands for "not found" in each case.
  unsigned ifindex = name.empty() || name.size() >= IF_NAMESIZE ? 0 : if_nametoindex(name.c_str());
  if (ifindex == 0) return Fail("Link not found");

  // Close-on-exec keeps the socket out of child processes, such as the tools started by the
  // functions below.
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return Fail(Wrap("netlink socket", ErrnoError(errno)));
  // Declared once the socket is known to be open, so each later return closes it exactly once.
  struct Closer {
    mnl_socket* nl;
    ~Closer() { mnl_socket_close(nl); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Wrap("netlink bind", ErrnoError(errno)));

  // The same buffer holds the request and then the replies; nlh points into it and must not be
  // used after the first receive.
  std::vector<char> buf(std::max<size_t>(MNL_SOCKET_BUFFER_SIZE, 32768));
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  uint32_t seq = static_cast<uint32_t>(time(nullptr));
  // mnl_cb_run compares this number and the port id with those in the replies, so messages that
  // belong to another request are refused.
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Fail(Wrap("netlink send", ErrnoError(errno)));

  DumpState st{ifindex, {}};
  unsigned portid = mnl_socket_get_portid(nl);
  // A dump can span several datagrams. The kernel's end marker makes mnl_cb_run return
  // MNL_CB_STOP; a positive result means that more is to come.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    // Destinations gathered before a failure are discarded, so the caller never gets a partial
    // list.
    if (n < 0) return Fail(Wrap("netlink receive", ErrnoError(errno)));
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, OnRoute, &st);
    if (rc == MNL_CB_STOP) break;
    if (rc < 0) return Fail(Wrap("netlink route dump", ErrnoError(errno)));
  }
  return st.dests;
}

bool IPRouteExists(std::string_view iface, std::string_view dest) {
  if (iface.empty() || dest.empty()) return false;
  auto args = CheckRouteArgs(iface, dest);
  if (!args) return false;
  auto run = RunTool({"ip", "route", "list", "dev", args->iface});
  // The error member is a status that tests true on success. A failed command gives false here, so
  // false does not prove that the route is absent.
  if (!run.error) return false;
  const std::string listed = ListedForm(args->dest);
  std::istringstream lines(run.result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    // Skips blank lines; on the others the first word is the destination.
    if (!(words >> first)) continue;
    // Both spellings are accepted because a host route may be listed without its "/32".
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
  // The tool's message is needed to tell harmless failures from real ones, so its combined output
  // is searched.
  std::string out = run.result.combined();
  if (Contains(out, "File exists")) {
    logging::Debugf(kArea, "Route {} already exists on {}", args->dest, args->iface);
    return {};
  }
  // Logged only at debug level, as the interface may not be up yet, but still returned as an error
  // because no route was added.
  if (Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Interface {} not ready, cannot add route {}", args->iface, args->dest);
    return Fail(Wrap("interface not ready", run.error.error()));
  }
  logging::Errorf(kArea, "Failed to add route {} on {}: {}, output: {}", args->dest, args->iface,
                  run.error.error().text(), config::TrimSpace(out));
  return Fail(Wrap("failed to add route", run.error.error()));
}

Status IPRouteAddVia(std::string_view iface, std::string_view dest, std::string_view gw) {
  if (iface.empty()) return Fail("interface cannot be empty");
  if (dest.empty()) return Fail("subnet cannot be empty");
  // Tested before the other arguments are put into canonical form, so an empty gateway is reported
  // ahead of a malformed interface or destination.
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
  // Same outcomes as in IPRouteAdd: an existing route is success, a missing interface is an error
  // with a quiet log, anything else is logged as an error.
  if (Contains(out, "File exists")) {
    logging::Debugf(kArea, "Route {} via {} already exists on {}", args->dest, *via, args->iface);
    return {};
  }
  if (Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Interface {} not ready, cannot add route {} via {}", args->iface, args->dest, *via);
    return Fail(Wrap("interface not ready", run.error.error()));
  }
  logging::Errorf(kArea, "Failed to add route {} via {} on {}: {}, output: {}", args->dest, *via, args->iface,
                  run.error.error().text(), config::TrimSpace(out));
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
  // A missing interface counts as success here, unlike when adding: with the device gone, no route
  // on it is left to delete.
  if (Contains(out, "No such process") || Contains(out, "Cannot find device")) {
    logging::Debugf(kArea, "Route {} does not exist on {}", args->dest, args->iface);
    return {};
  }
  logging::Errorf(kArea, "Failed to delete route {} on {}: {}, output: {}", args->dest, args->iface,
                  run.error.error().text(), config::TrimSpace(out));
  return Fail(Wrap("failed to delete route", run.error.error()));
}

}  // namespace palvenor::netwk
