/*
 * Reads the kernel's routes for one address family over rtnetlink and turns them into KernelRoute
 * values. DumpRoutes sends a single dump request and hands each received buffer to mnl_cb_run,
 * which calls OnRoute per message; OnRoute in turn runs OnAttr over the message's attributes.
 * DumpState travels through the callback pointer and holds the family, the routes so far and the
 * interface names. ListRoutes uses the caller's lister in place of the kernel when one is given,
 * and ListMainRoutes filters either result.
 */
#include "intern/hostnet/route_list.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace palvenor::hostnet {
namespace {

// If these constants drifted from the kernel's, ListMainRoutes would filter on the wrong table;
// this stops the build instead.
static_assert(kMainTable == RT_TABLE_MAIN && kRouteUnicast == RTN_UNICAST && kRouteUnreachable == RTN_UNREACHABLE);

struct DumpState {
  int family = AF_INET;
  std::vector<KernelRoute> routes;
  std::map<uint32_t, std::string> names;  // interface index -> name, looked up once per dump
};

// Index 0 means the route names no interface. A failed lookup is remembered as an empty name too,
// so it is not repeated within the dump.
std::string IfaceName(DumpState& st, uint32_t index) {
  if (index == 0) return "";
  auto it = st.names.find(index);
  if (it != st.names.end()) return it->second;
  char buf[IF_NAMESIZE] = {};
  std::string name = if_indextoname(index, buf) != nullptr ? std::string(buf) : std::string();
  st.names.emplace(index, name);
  return name;
}

// A payload whose length does not fit the family gives nullopt, as if the attribute were absent.
std::optional<IPAddr> AddrAttr(const nlattr* attr, int family) {
  const size_t len = mnl_attr_get_payload_len(attr);
  if (family == AF_INET && len == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), mnl_attr_get_payload(attr), 4);
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), mnl_attr_get_payload(attr), 16);
    return IPAddr::V6(b);
  }
  return std::nullopt;
}

// family and table have no default and must be set before parsing: OnAttr needs the family to
// decode addresses, and table keeps the header's value when no attribute replaces it.
struct Attrs {
  int family;
  uint32_t table;
  uint32_t oif = 0;
  std::optional<IPAddr> dst;
  std::optional<IPAddr> gateway;
  std::optional<uint32_t> metric;
};

int OnAttr(const nlattr* attr, void* p) {
  auto* a = static_cast<Attrs*>(p);
  switch (mnl_attr_get_type(attr)) {
    // The header's table field has only 8 bits, so table numbers above 255 arrive in this
    // attribute alone.
    case RTA_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a->table = mnl_attr_get_u32(attr);
      break;
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a->oif = mnl_attr_get_u32(attr);
      break;
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a->metric = mnl_attr_get_u32(attr);
      break;
    case RTA_DST:
      a->dst = AddrAttr(attr, a->family);
      break;
    case RTA_GATEWAY:
      a->gateway = AddrAttr(attr, a->family);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Skipped messages also return MNL_CB_OK, because any other result would end the whole dump and
// lose the routes that follow.
int OnRoute(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != st->family) return MNL_CB_OK;
  // Routes the kernel cloned for one destination are not table entries.
  if ((rtm->rtm_flags & RTM_F_CLONED) != 0) return MNL_CB_OK;
  Attrs attrs{.family = st->family, .table = rtm->rtm_table};
  if (mnl_attr_parse(nlh, sizeof(*rtm), OnAttr, &attrs) < 0) return MNL_CB_OK;
  const int max_bits = st->family == AF_INET ? 32 : 128;
  if (rtm->rtm_dst_len > max_bits) return MNL_CB_OK;
  IPAddr base = attrs.dst ? *attrs.dst
                          : (st->family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6(std::array<uint8_t, 16>{}));
  KernelRoute r;
  r.dest = IPPrefix(base, rtm->rtm_dst_len);
  r.gateway = attrs.gateway;
  r.dev = IfaceName(*st, attrs.oif);
  r.table = attrs.table;
  r.protocol = rtm->rtm_protocol;
  r.type = rtm->rtm_type;
  r.metric = attrs.metric;
  st->routes.push_back(std::move(r));
  return MNL_CB_OK;
}

}  // namespace

std::string KernelRoute::ListedDest() const {
  if (dest.bits() == 0) return "default";
  if (dest.bits() == (dest.addr().Is4() ? 32 : 128)) return dest.addr().String();
  return dest.String();
}

static Result<std::vector<KernelRoute>> DumpRoutes(int family) {
  if (family != AF_INET && family != AF_INET6) return Fail("route listing: unknown address family");
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return Fail(Wrap("netlink socket", ErrnoError(errno)));
  struct Closer {
    mnl_socket* nl;
    ~Closer() { mnl_socket_close(nl); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Wrap("netlink bind", ErrnoError(errno)));

  // One buffer serves both the request and the answers; the request has been sent before the first
  // receive overwrites it, so nlh must not be used after that.
  std::vector<char> buf(std::max<size_t>(MNL_SOCKET_BUFFER_SIZE, 32768));
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run checks this number and the port id against each message, so that only answers to
  // this request are accepted.
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Fail(Wrap("netlink send", ErrnoError(errno)));

  DumpState st;
  st.family = family;
  const unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return Fail(Wrap("netlink receive", ErrnoError(errno)));
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, OnRoute, &st);
    // The end-of-dump message yields MNL_CB_STOP; a positive result other than that means more
    // buffers are to come.
    if (rc == MNL_CB_STOP) break;
    if (rc < 0) return Fail(Wrap("netlink route dump", ErrnoError(errno)));
  }
  // A member of a local variable is not moved implicitly, so without std::move the list would be
  // copied.
  return std::move(st.routes);
}

Result<std::vector<KernelRoute>> ListRoutes(int family, const RouteLister& lister) {
  return lister ? lister(family) : DumpRoutes(family);
}

Result<std::vector<KernelRoute>> ListMainRoutes(int family, const RouteLister& lister) {
  auto all = ListRoutes(family, lister);
  if (!all) return Fail(all.error());
  std::vector<KernelRoute> main;
  for (auto& r : *all) {
    if (r.table == kMainTable) main.push_back(std::move(r));
  }
  return main;
}

}  // namespace palvenor::hostnet
