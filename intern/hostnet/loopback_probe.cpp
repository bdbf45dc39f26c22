/*
 * Sends a one-byte UDP datagram from the host's outbound IPv4 address to a loopback socket in the
 * same process and waits for it to arrive. Both sockets are bound first, as the sender needs the
 * receiver's port.
 */
#include "intern/hostnet/loopback_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "intern/hostnet/dial.h"
#include "intern/hostnet/hostaddr.h"

namespace palvenor::hostnet {
namespace {

UniqueFd BoundUDP(uint32_t addr_host_order, sockaddr_in* bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in sa{};
  // The port stays 0, so the kernel picks a free one; getsockname then reports it through bound.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr_host_order);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  socklen_t len = sizeof *bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(bound), &len) != 0) return UniqueFd();
  return fd;
}

}  // namespace

bool ProbeLoopbackPath() {
  IPAddr out = GetAddressOutbound();
  if (!out.valid()) return true;
  out = out.Unmap();
  if (!out.Is4()) return true;

  sockaddr_in recv_addr{}, send_addr{};
  UniqueFd receiver = BoundUDP(INADDR_LOOPBACK, &recv_addr);
  if (!receiver.valid()) return true;
  // Binding fixes the source address, so a filter that matches on it treats the probe like real
  // traffic.
  UniqueFd sender = BoundUDP(out.V4Uint(), &send_addr);
  if (!sender.valid()) return true;

  for (int attempt = 0; attempt < 2; ++attempt) {
    const char byte = 'p';
    if (::sendto(sender.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&recv_addr), sizeof recv_addr) < 0) {
      // Some firewalls refuse the send itself (EPERM); that is no loss seen.
      return true;
    }
    // Set once per attempt, so a poll interrupted by a signal resumes with only the remaining
    // time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{receiver.get(), POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      char buf[8];
      // Does not block even if the datagram poll announced is gone. A late first datagram also
      // counts during the second attempt.
      if (::recv(receiver.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) return true;
      break;
    }
  }
  return false;
}

}  // namespace palvenor::hostnet
