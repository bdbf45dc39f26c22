#include "cmd/palvenor/daemon/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace palvenor::daemon {
namespace {

// The kernel's socket state "listening" in /proc/net/tcp.
constexpr std::string_view kListen = "0A";

// Owners of the listening sockets on port in one socket table
// (/proc/net/tcp or tcp6 of the calling thread's network namespace).
void CollectHolders(const std::string& table, uint16_t port, std::vector<uid_t>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListen) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), value, 16);
    if (ec != std::errc() || p != local.data() + local.size() || value != port) continue;
    unsigned long owner = 0;
    auto [q, ec2] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec2 != std::errc() || q != uid.data() + uid.size()) continue;
    out.push_back(static_cast<uid_t>(owner));
  }
}

}  // namespace

std::optional<uid_t> PortHolder(uint16_t port) {
  std::vector<uid_t> holders;
  CollectHolders("/proc/net/tcp", port, holders);
  CollectHolders("/proc/net/tcp6", port, holders);
  if (holders.empty()) return std::nullopt;
  // A root-owned socket may be an agent: it decides.
  for (uid_t u : holders) {
    if (u == 0) return 0;
  }
  return holders.front();
}

Result<int> ClaimInstancePort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap("socket", ErrnoError(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    // An agent runs as root. A holder of another user is not one, whatever
    // it is: say who holds the port instead of reporting a second agent.
    // (The process's own user counts as an agent for unprivileged runs.)
    if (auto holder = PortHolder(port); holder && *holder != 0 && *holder != ::geteuid()) {
      return Failf("port {} is held by uid {}, not by a Palvenor agent", port, *holder);
    }
    return Failf("another Palvenor agent is already running (port {} in use) - stop it with 'palvenor agent stop'",
                 port);
  }
  return fd;
}

}  // namespace palvenor::daemon
