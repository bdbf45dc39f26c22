/*
 * Runs tools and opens plain IPv4 sockets so that a test can see from outside what the firewall
 * lets through. TestFirewall hands the firewall callbacks that read a mutex-guarded state, and the
 * setters change that state for the next read. The socket helpers work in the network namespace
 * the calling thread is in when they open a socket, so a test enters the namespace first and may
 * use the descriptor after leaving it. A probe is usually a pair: Bound and then SendTo with
 * Arrived, or Connects with AcceptedFrom.
 */
#include "intern/firewall/testing/node.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "intern/hostnet/testing/netns.h"
#include "intern/system/runner.h"

namespace palvenor::firewall::testing {
namespace {

sockaddr_in Addr(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

// A non-zero exit is not treated as a failure here: the error text is returned like normal output,
// so a test can search it.
std::string Nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  auto r = system::ProcessRunner().Run(system::Command{.argv = args});
  return r ? r->out + r->err : std::string("cannot run nft");
}

void Must(std::vector<std::string> argv) {
  auto r = system::ProcessRunner().RunChecked(system::Command{.argv = argv});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << r.error().text();
}

// Only callbacks the options leave unset are filled in. The lambdas hold their own shared_ptr, so
// the state lives as long as any copy of them.
FirewallOptions TestFirewall::WithState(FirewallOptions o, const std::shared_ptr<State>& state) {
  if (!o.config) {
    o.config = [state] {
      std::lock_guard lock(state->mu);
      // The copy is made under the lock, so a build keeps a fixed snapshot while SetConfig
      // replaces the original.
      return std::make_shared<const models::Config>(state->cfg);
    };
  }
  if (!o.proxy_ports) {
    o.proxy_ports = [state] {
      std::lock_guard lock(state->mu);
      return state->ports;
    };
  }
  return o;
}

TestFirewall::TestFirewall(FirewallOptions options) : TestFirewall(std::move(options), std::make_shared<State>()) {}

// `fw` is declared before `state_` and so is initialised first; its callbacks copy the pointer
// before it is moved into `state_`. Swapping the two members would hand the callbacks a null
// state.
TestFirewall::TestFirewall(FirewallOptions options, std::shared_ptr<State> state)
    : fw(WithState(std::move(options), state)), state_(std::move(state)) {}

void TestFirewall::SetConfig(const models::Config& c) {
  std::lock_guard lock(state_->mu);
  state_->cfg = c;
}

void TestFirewall::SetPorts(ProxyPorts p) {
  std::lock_guard lock(state_->mu);
  state_->ports = p;
}

hostnet::UniqueFd Bound(int type, const std::string& addr, int port) {
  hostnet::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Addr(addr, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return hostnet::UniqueFd();
  // Only a stream socket needs listen; a datagram socket can receive as soon as it is bound.
  if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) return hostnet::UniqueFd();
  return fd;
}

void SendTo(int fd, const std::string& addr, int port) {
  sockaddr_in sa = Addr(addr, port);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 1);
}

void WaitLinksUp(const std::vector<std::string>& links) {
  // The socket belongs to the namespace the calling thread is in.
  hostnet::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid()) << std::strerror(errno);
  // One deadline covers all the links together, not 5 s for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& link : links) {
    for (;;) {
      ifreq req{};
      std::strncpy(req.ifr_name, link.c_str(), IFNAMSIZ - 1);
      // An unknown link name fails at once instead of being polled until the deadline.
      ASSERT_EQ(::ioctl(sock.get(), SIOCGIFFLAGS, &req), 0) << link << ": " << std::strerror(errno);
      // IFF_RUNNING follows the operational state the link watch sets.
      if ((req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING)) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << link << " did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void WaitLinksUpIn(const std::string& netns, const std::vector<std::string>& links) {
  // Must come before WaitLinksUp, whose socket is tied to the namespace current at its creation.
  palvenor::testing::EnterNetNS in(netns);
  ASSERT_TRUE(in.ok()) << netns;
  WaitLinksUp(links);
}

bool Arrived(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 300) != 1) return false;
  char buf[16];
  // Reading takes the datagram off the queue, so the next call answers for a new one. An empty
  // datagram would count as nothing, which is why SendTo sends one byte.
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

bool Connects(const std::string& addr, int port, const std::optional<std::string>& from) {
  // Non-blocking, so connect returns at once and the poll below sets the time limit; a dropped SYN
  // would otherwise hold the test for much longer.
  hostnet::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (from) {
    sockaddr_in src = Addr(*from, 0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
  }
  sockaddr_in sa = Addr(addr, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 300) != 1) return false;
  // A refused connection also wakes the poll, so writability alone proves nothing; SO_ERROR is 0
  // only when the handshake succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

std::string AcceptedFrom(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  // Polling first keeps accept4 from blocking when no connection came. The address it then gives
  // is the source as seen after any translation on the way.
  if (::poll(&p, 1, 300) != 1) return {};
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  hostnet::UniqueFd conn(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC));
  if (!conn.valid()) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

}  // namespace palvenor::firewall::testing
