/*
 * Opens TCP connections under a deadline: a host text is first turned into an IPv4 address, then a
 * non-blocking connect is started and awaited with poll. The connected descriptor is handed back
 * still non-blocking, and on an error return its owner closes it.
 */
#include "intern/hostnet/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace palvenor::hostnet {

// The field goes back to -1 so that a later reset or the destructor cannot close the same number
// again, which may by then belong to another open file.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<IPAddr> ResolveIPv4(std::string_view host) {
  if (auto ip = IPAddr::TryParse(host)) {
    IPAddr v4 = ip->Unmap();
    if (!v4.Is4()) return Failf("dial tcp4: address {}: no suitable address found", host);
    return v4;
  }
  // Empty text is no error; it stands for this host's loopback address.
  if (host.empty()) return IPAddr::V4(127, 0, 0, 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Failf("lookup {}: {}", host, why);
  }
  IPAddr out;
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      // The resolver's address is in network byte order and is turned to host order for V4.
      out = IPAddr::V4(ntohl(sin->sin_addr.s_addr));
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!out.valid()) return Failf("lookup {}: no such host", host);
  return out;
}

Result<UniqueFd> DialTCP(const AddrPort& target, std::chrono::nanoseconds timeout) {
  const std::string where = target.String();
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  IPAddr ip = target.addr();
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(target.port());
    sin->sin_addr.s_addr = htonl(ip.V4Uint());
    len = sizeof(sockaddr_in);
    family = AF_INET;
  } else if (ip.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(target.port());
    std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return Fail("dial tcp: invalid address");
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Wrap(fmt::format("dial tcp {}", where), ErrnoError(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(Wrap(fmt::format("dial tcp {}", where), ErrnoError(errno)));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      // The time left is worked out anew from the fixed deadline, so interrupted polls cannot
      // extend the wait. It is cut to whole milliseconds: less than one counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return Failf("dial tcp {}: i/o timeout", where);
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return Fail(Wrap(fmt::format("dial tcp {}", where), ErrnoError(errno)));
      if (pr == 0) return Failf("dial tcp {}: i/o timeout", where);
      break;
    }
    // Poll also wakes for a connection that failed; SO_ERROR holds the outcome, and zero means
    // connected.
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    if (err != 0) return Fail(Wrap(fmt::format("dial tcp {}", where), ErrnoError(err)));
  }
  return fd;
}

Result<UniqueFd> DialTCP4(std::string_view host, uint16_t port, std::chrono::nanoseconds timeout) {
  auto ip = ResolveIPv4(host);
  if (!ip) return Fail(ip.error());
  return DialTCP(AddrPort(*ip, port), timeout);
}

}  // namespace palvenor::hostnet
