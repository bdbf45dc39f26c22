#include "intern/hostnet/reach.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <sstream>

#include "intern/common/netaddr.h"
#include "intern/hostnet/dial.h"
#include "intern/system/runner.h"

namespace palvenor::hostnet {
namespace {

// The host text handed to `ping`: an address in canonical form, or a name
// made of letters, digits, dots and hyphens that does not start with "-",
// so that no caller's text can become an option of the tool.
Result<std::string> PingTarget(std::string_view host) {
  if (auto ip = IPAddr::TryParse(host)) return ip->String();
  bool ok = !host.empty() && host.size() <= 253 && host.front() != '-';
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') ok = false;
  }
  if (!ok) return Failf("invalid host {:?}", std::string(host));
  return std::string(host);
}

bool BindUDPWildcard(uint16_t port) {
  // A dual-stack socket on [::] conflicts with any holder of the port on
  // 0.0.0.0 or ::, like a plain listen on ":port".
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return true;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

Result<bool> PingFast(std::string_view host) {
  auto target = PingTarget(host);
  if (!target) return Fail(target.error());
  system::Command cmd{{"ping", "-c", "1", "-w", "1", *target}, std::chrono::seconds(5)};
  auto res = system::GetRunner().RunChecked(cmd);
  if (!res) return Fail(res.error());
  std::istringstream in(res->out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("bytes from") != std::string::npos || line.find("time=") != std::string::npos ||
        line.find("TTL=") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::pair<bool, double> TCPing(std::string_view host, int port, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (port >= 0 && port <= 65535) {
    auto conn = DialTCP4(host, static_cast<uint16_t>(port), timeout);
    ok = conn.has_value();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {ok, elapsed};
}

bool IsPortInUse(std::string_view proto, int port) {
  if (port < 0 || port > 65535) return false;
  const auto p = static_cast<uint16_t>(port);
  if (proto == "udp") return !BindUDPWildcard(p);
  if (proto != "tcp" && proto != "tcp4" && proto != "tcp6") return false;
  const auto limit = std::chrono::seconds(1);
  if (proto != "tcp6" && DialTCP(AddrPort(IPAddr::V4(127, 0, 0, 1), p), limit)) return true;
  if (proto != "tcp4") {
    std::array<uint8_t, 16> loop6{};
    loop6[15] = 1;
    if (DialTCP(AddrPort(IPAddr::V6(loop6), p), limit)) return true;
  }
  return false;
}

}  // namespace palvenor::hostnet
