/*
 * Converts the packed address to and from socket structures and text. The packed form holds host
 * byte order, so bytes are swapped only where a sockaddr is read or written. Resolve tries the
 * numeric form first and turns to the system's resolver only when that fails.
 */
#include "pkg/connproxy/wire_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "intern/common/netaddr.h"

namespace palvenor::connproxy {

WireAddr WireAddr::FromSockaddr(const sockaddr_in& sa) { return WireAddr(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)); }

sockaddr_in WireAddr::ToSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip());
  sa.sin_port = htons(port());
  return sa;
}

std::optional<WireAddr> WireAddr::Parse(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap || !ap->addr().Unmap().Is4()) return std::nullopt;
  return WireAddr(ap->addr().Unmap().V4Uint(), ap->port());
}

std::optional<WireAddr> WireAddr::Resolve(std::string_view text) {
  // A numeric address returns here, without a lookup that could block the caller.
  if (auto a = Parse(text)) return a;
  auto parts = SplitHostPort(text);
  if (!parts) return std::nullopt;
  auto port = ParsePort(parts->second);
  if (!port || parts->first.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(parts->first.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<WireAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out = WireAddr(ntohl(sa->sin_addr.s_addr), *port);
      // The first IPv4 result wins. Leaving the loop rather than returning lets the list be freed
      // below.
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

std::string WireAddr::IPString() const {
  uint32_t v = ip();
  // The highest byte comes first: 0x0A000001 gives 10.0.0.1.
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::string WireAddr::String() const {
  if (!valid()) return "";
  return fmt::format("{}:{}", IPString(), port());
}

}  // namespace palvenor::connproxy
