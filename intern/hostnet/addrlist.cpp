#include "intern/hostnet/addrlist.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "intern/common/worker_pool.h"
#include "intern/logging/logging.h"

#ifndef PALVENOR_CENTRAL_DOMAIN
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

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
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
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  UrlParts parts;
  std::string_view rest = raw;
  size_t colon = raw.find(':');
  size_t slash = raw.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return Failf("parse {:?}: missing protocol scheme", std::string(raw));
    for (size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(raw[i], i == 0)) return Failf("parse {:?}: first path segment in URL cannot contain colon", std::string(raw));
    }
    parts.scheme = std::string(raw.substr(0, colon));
    rest = raw.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  parts.has_authority = true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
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
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("parse {:?}: invalid port {:?} after host", std::string(raw), ":" + std::string(port));
  }
  for (char c : host) {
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
  auto state = std::make_shared<State>();
  bool queued = LookupJobs().TrySubmit([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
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
        result->push_back(IPAddr::V4(ntohl(sin->sin_addr.s_addr)));
      }
      freeaddrinfo(list);
      if (result->empty()) result = Failf("lookup {}: no such host", host);
    }
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
  });
  if (!queued) return Failf("lookup {}: too many lookups waiting", host);
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    return Failf("lookup {}: i/o timeout", host);
  }
  return state->result;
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

bool IsLocalIP(std::string_view text) {
  auto parsed = IPAddr::TryParse(text);
  if (!parsed) return false;
  IPAddr ip = parsed->Unmap();
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    IPAddr have;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      have = IPAddr::V4(ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::copy(std::begin(s6->sin6_addr.s6_addr), std::end(s6->sin6_addr.s6_addr), b.begin());
      have = IPAddr::V6(b).Unmap();
    } else {
      continue;
    }
    found = have == ip;
  }
  freeifaddrs(list);
  return found;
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

Result<std::vector<std::string>> NameToSubnets32(std::string_view dest) {
  if (Trim(dest).empty()) return Fail("empty name");
  std::string host = RouteDestHost(dest);
  if (IPPrefix::Parse(host)) return std::vector<std::string>{host};
  if (auto ip = IPAddr::TryParse(host)) {
    if (ip->Is4()) return std::vector<std::string>{host + "/32"};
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
