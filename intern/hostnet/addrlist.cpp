/*
 * Turns address text, URLs and host names into IP prefixes, and lists the addresses set on the
 * host's interfaces. Text goes through small parsers first: a destination is cut down to its host
 * by ParseUrl, and NameToSubnets32 asks the system resolver only when that host is neither a
 * prefix nor an address. LookupIPv4 runs the resolver on a worker pool and shares a small locked
 * state with it. ListIfaceAddrs asks the kernel over a netlink socket opened for that call, and
 * IsLocalIP compares against its result. Nothing is cached between calls except constant tables
 * and the domain string.
 */
#include "intern/hostnet/addrlist.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "intern/common/worker_pool.h"
#include "intern/logging/logging.h"

#ifndef PALVENOR_CENTRAL_DOMAIN
// Used only when the build does not define the macro; CentralDomain hands it out and
// NormalizeConfigServer appends it to short server names.
#define PALVENOR_CENTRAL_DOMAIN "palvenor.net"
#endif

namespace palvenor::hostnet {
namespace {

constexpr std::string_view kArea = "netwk";
constexpr auto kResolveLimit = std::chrono::seconds(3);

const std::array<IPPrefix, 3>& PrivateNets() {
  static const std::array<IPPrefix, 3> nets = {
      IPPrefix(IPAddr::V4(10, 0, 0, 0), 8),
      IPPrefix(IPAddr::V4(172, 16, 0, 0), 12),
      IPPrefix(IPAddr::V4(192, 168, 0, 0), 16),
  };
  return nets;
}

// The result is a view into the caller's text, so it must not outlive it. Blank or empty input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, which gives 2
  // characters.
  return s.substr(b, e - b + 1);
}

// An IPv4 address, unmapping the IPv4-mapped IPv6 form.
std::optional<IPAddr> ParseV4(std::string_view text) {
  auto ip = IPAddr::TryParse(text);
  if (!ip) return std::nullopt;
  IPAddr v4 = ip->Unmap();
  if (!v4.Is4()) return std::nullopt;
  return v4;
}

// A scheme must start with a letter; digits, '+', '-' and '.' are accepted only after it.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The parts of a URL this package looks at.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  std::string host;  // without brackets, port or user info
  std::string port;
};

// Parses a URL far enough to find its host. Fails on control characters,
// a bad scheme, bad characters in the host and a non-numeric port.
Result<UrlParts> ParseUrl(std::string_view raw) {
  // Read as unsigned so that bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  UrlParts parts;
  std::string_view rest = raw;
  size_t colon = raw.find(':');
  size_t slash = raw.find('/');
  // A colon ends a scheme only if it comes before the first slash; in "/a:b" it belongs to the
  // path and the scheme stays empty.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return Failf("parse {:?}: missing protocol scheme", std::string(raw));
    for (size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(raw[i], i == 0)) return Failf("parse {:?}: first path segment in URL cannot contain colon", std::string(raw));
    }
    parts.scheme = std::string(raw.substr(0, colon));
    rest = raw.substr(colon + 1);
  }
  // Without "//" there is no host to find, so this is a success with an empty host; callers have
  // to test for that.
  if (!rest.starts_with("//")) return parts;
  parts.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the closing bracket, not the last colon, tells where
  // its port begins.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Failf("parse {:?}: missing ']' in host", std::string(raw));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Failf("parse {:?}: invalid port {:?} after host", std::string(raw), std::string(after));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes, as in "host:"; the number's range is not checked.
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("parse {:?}: invalid port {:?} after host", std::string(raw), ":" + std::string(port));
  }
  for (char c : host) {
    // A colon is accepted only in a bracketed host. An IPv6 address without brackets therefore
    // fails here if the split at its last colon leaves another one in the host.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~' || c == '%' || (authority.starts_with("[") && c == ':');
    if (!ok) return Failf("parse {:?}: invalid character {:?} in host name", std::string(raw), std::string(1, c));
  }
  parts.host = std::string(host);
  parts.port = std::string(port);
  return parts;
}

// IPv4 addresses of a host name from the system resolver, within `limit`.
// The lookup runs on the look-up pool so that a stuck resolver cannot hold
// the caller past the limit; a late answer is dropped.
Result<std::vector<IPAddr>> LookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<IPAddr>> result = std::vector<IPAddr>{};
  };
  // Shared ownership lets the job finish after the caller has timed out: it then writes into a
  // state that it alone still holds. For the same reason the job captures the pointer and the host
  // by value.
  auto state = std::make_shared<State>();
  bool queued = LookupJobs().TrySubmit([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from returning the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Result<std::vector<IPAddr>> result = std::vector<IPAddr>{};
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
      result = Failf("lookup {}: {}", host, why);
    } else {
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        // The socket address is in network byte order, while the integer form of V4 is given host
        // order.
        result->push_back(IPAddr::V4(ntohl(sin->sin_addr.s_addr)));
      }
      freeaddrinfo(list);
      if (result->empty()) result = Failf("lookup {}: no such host", host);
    }
    // The lock is taken only to publish the answer. Holding it during getaddrinfo would keep the
    // waiting caller from returning at its limit.
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
  });
  if (!queued) return Failf("lookup {}: too many lookups waiting", host);
  std::unique_lock lock(state->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  // Time the job spends queued counts against the limit too.
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    return Failf("lookup {}: i/o timeout", host);
  }
  return state->result;
}

// A netlink socket, closed on every return.
struct NetlinkFd {
  int fd = -1;
  ~NetlinkFd() {
    if (fd >= 0) close(fd);
  }
};

// One address message as an entry; none for a family this package does not
// know or a message too short to hold its header.
std::optional<IfaceAddr> AddrEntry(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nlh));
  // The address size in bytes also serves as the family filter, and below as the exact payload
  // size an address attribute must have. That check is what allows the fixed 4- and 16-byte reads
  // further down.
  const size_t want = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
  if (want == 0) return std::nullopt;
  const uint8_t* local = nullptr;
  const uint8_t* address = nullptr;
  std::string label;
  int len = static_cast<int>(IFA_PAYLOAD(nlh));
  for (const rtattr* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == IFA_LABEL && RTA_PAYLOAD(rta) > 0) {
      const char* text = static_cast<const char*>(RTA_DATA(rta));
      // strnlen stops at the attribute's end in case the label has no terminating NUL.
      label.assign(text, strnlen(text, RTA_PAYLOAD(rta)));
      continue;
    }
    if (RTA_PAYLOAD(rta) != want) continue;
    if (rta->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(rta));
    if (rta->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(rta));
  }
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  const uint8_t* own = local != nullptr ? local : address;
  if (own == nullptr) return std::nullopt;
  IPAddr ip;
  if (want == 4) {
    ip = IPAddr::V4(own[0], own[1], own[2], own[3]);
  } else {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), own, 16);
    ip = IPAddr::V6(b);
  }
  const int max_bits = want == 4 ? 32 : 128;
  // The prefix keeps the full interface address rather than the masked network, because IsLocalIP
  // compares that address. The length is capped at the family's width.
  return IfaceAddr{.index = ifa->ifa_index,
                   .prefix = IPPrefix(ip, std::min<int>(ifa->ifa_prefixlen, max_bits)),
                   .label = std::move(label)};
}

}  // namespace

Result<IPNet> ParseCIDRtoIPNet(std::string_view text) {
  auto prefix = IPPrefix::Parse(text);
  if (!prefix) {
    logging::Tracef(kArea, "Cannot parse IP: {}", prefix.error().text());
    return Fail(prefix.error());
  }
  return prefix->Masked();
}

IPNet ParseIPNet(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto prefix = IPPrefix::Parse(text);
    return prefix ? prefix->Masked() : IPNet();
  }
  auto ip = IPAddr::TryParse(text);
  if (!ip) return IPNet();
  return IPNet(*ip, ip->BitLen());
}

// Blank items are skipped, and items that do not parse are dropped with only a trace line, so the
// result can be shorter than the list. Order and duplicates are kept.
std::vector<IPNet> ParseIPList(std::string_view text) {
  std::vector<IPNet> nets;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item(Trim(text.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (item.find('/') == std::string::npos) item += "/32";
    if (auto net = ParseCIDRtoIPNet(item)) nets.push_back(*net);
  }
  return nets;
}

std::string FormatIPNets(const std::vector<IPNet>& nets) {
  std::string out = "[";
  for (size_t i = 0; i < nets.size(); ++i) {
    if (i > 0) out += ", ";
    out += nets[i].String();
  }
  return out + "]";
}

// AF_UNSPEC asks for both families. Any failure part way through discards the entries gathered so
// far, so a caller never takes a partial list for a complete one.
Result<std::vector<IfaceAddr>> ListIfaceAddrs(int family) {
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    return Fail("address listing: unknown address family");
  }
  NetlinkFd nl{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (nl.fd < 0) return Fail(Wrap("netlink socket", ErrnoError(errno)));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  struct {
    nlmsghdr hdr;
    ifaddrmsg msg;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.hdr.nlmsg_type = RTM_GETADDR;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.msg.ifa_family = static_cast<uint8_t>(family);
  if (sendto(nl.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(Wrap("netlink send", ErrnoError(errno)));
  }
  std::vector<IfaceAddr> out;
  // Large enough for any one dump message the kernel sends (it fills up to
  // a page or 32 kB per read).
  std::vector<char> buf(32768);
  // A dump may span several reads, each holding several messages; only NLMSG_DONE ends it
  // successfully.
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(nl.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("netlink receive", ErrnoError(errno)));
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nlh, left); nlh = NLMSG_NEXT(nlh, left)) {
      if (nlh->nlmsg_seq != req.hdr.nlmsg_seq) continue;
      if (nlh->nlmsg_type == NLMSG_DONE) return out;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nlh));
        // An error value of 0 is an acknowledgement, not a failure. Otherwise the kernel sends a
        // negative errno, negated below; a message too short to hold the value is reported as EIO.
        if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == 0) continue;
        const int code = nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -err->error : EIO;
        return Fail(Wrap("netlink address dump", ErrnoError(code)));
      }
      if (nlh->nlmsg_type != RTM_NEWADDR) continue;
      if (auto entry = AddrEntry(nlh)) out.push_back(*entry);
    }
  }
}

bool IsIPOrCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return IPPrefix::Parse(text).has_value();
  return IPAddr::TryParse(text).has_value();
}

bool IsRFC1918(std::string_view text) {
  auto ip = ParseV4(text);
  if (!ip) return false;
  for (const auto& net : PrivateNets()) {
    if (net.Contains(*ip)) return true;
  }
  return false;
}

// Loopback and unspecified addresses are answered without asking the kernel. Others cost a new
// address dump per call, and a failed dump also reads as false.
bool IsLocalIP(std::string_view text) {
  auto parsed = IPAddr::TryParse(text);
  if (!parsed) return false;
  IPAddr ip = parsed->Unmap();
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  auto addrs = ListIfaceAddrs(AF_UNSPEC);
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    if (a.prefix.addr().Unmap() == ip) return true;
  }
  return false;
}

bool SameRFC1918Class(std::string_view a, std::string_view b) {
  auto ia = IPAddr::TryParse(a);
  auto ib = IPAddr::TryParse(b);
  if (!ia || !ib || !ia->Is4() || !ib->Is4()) return false;
  for (const auto& net : PrivateNets()) {
    if (net.Contains(*ia) && net.Contains(*ib)) return true;
  }
  return false;
}

std::string RouteDestHost(std::string_view dest) {
  // A request URL is an absolute URL or an absolute path.
  if (auto url = ParseUrl(dest); url && (!url->scheme.empty() || dest.starts_with("/"))) return url->host;
  return std::string(dest);
}

// May block for up to kResolveLimit when the host has to be resolved; each IPv4 address found
// becomes one "/32" entry.
Result<std::vector<std::string>> NameToSubnets32(std::string_view dest) {
  if (Trim(dest).empty()) return Fail("empty name");
  std::string host = RouteDestHost(dest);
  // A prefix is returned as written, without masking, and may be of either family.
  if (IPPrefix::Parse(host)) return std::vector<std::string>{host};
  if (auto ip = IPAddr::TryParse(host)) {
    if (ip->Is4()) return std::vector<std::string>{host + "/32"};
    // A single IPv6 address is a success with no subnets, so callers must handle an empty list
    // apart from an error.
    return std::vector<std::string>{};
  }
  auto addrs = LookupIPv4(host, kResolveLimit);
  if (!addrs) {
    logging::Debugf(kArea, "Failed to resolve hostname: {}", addrs.error().text());
    return Fail(addrs.error());
  }
  std::vector<std::string> out;
  out.reserve(addrs->size());
  for (const auto& ip : *addrs) out.push_back(ip.String() + "/32");
  return out;
}

const std::string& CentralDomain() {
  static const std::string domain = PALVENOR_CENTRAL_DOMAIN;
  return domain;
}

Result<std::string> NormalizeConfigServer(std::string_view text) {
  std::string server(Trim(text));
  if (server.empty()) return Fail("empty server");
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    server = "https://" + server + "." + CentralDomain();
  }
  auto url = ParseUrl(server);
  if (!url) return Failf("invalid URL format: {}", url.error().text());
  if (url->host.empty()) return Fail("no hostname found in URL");
  return server;
}

}  // namespace palvenor::hostnet
