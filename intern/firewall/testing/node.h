// Helpers for system tests that run the firewall against the real nft in a
// network namespace of their own (testns): the node's configuration, the
// tools, and sockets that tell whether a packet got through.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/firewall/firewall.h"
#include "intern/models/config.h"
#include "intern/hostnet/dial.h"

namespace palvenor::firewall::testing {

// What `nft <args>` prints (output and errors).
std::string Nft(std::vector<std::string> args);
// Runs a tool; fails the calling test when it fails.
void Must(std::vector<std::string> argv);
// A test node's firewall: builds read the configuration and ports last
// set here. Tool runs go through the process runner unless the options
// name one.
class TestFirewall {
 public:
  explicit TestFirewall(FirewallOptions options = {});
  void SetConfig(const models::Config& c);
  void SetPorts(ProxyPorts p);
  Firewall fw;

 private:
  struct State {
    std::mutex mu;
    models::Config cfg;
    ProxyPorts ports;
  };
  static FirewallOptions WithState(FirewallOptions o, const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  TestFirewall(FirewallOptions options, std::shared_ptr<State> state);
};

// Waits up to 5 s until each named link of the calling thread's network
// namespace is operationally up. A new link passes packets only once the
// kernel's link watch has run for it, which can lag behind `ip link set up`
// by up to a second; probes sent before that are dropped.
void WaitLinksUp(const std::vector<std::string>& links);
// The same for links of the named network namespace.
void WaitLinksUpIn(const std::string& netns, const std::vector<std::string>& links);
// A socket bound to addr:port (port 0: any); a stream socket listens.
// Invalid when the bind failed.
hostnet::UniqueFd Bound(int type, const std::string& addr, int port);
void SendTo(int fd, const std::string& addr, int port);
// A datagram waits on fd within 300 ms (it is read).
bool Arrived(int fd);
// A TCP connection to addr:port is made within 300 ms, from `from` when
// given.
bool Connects(const std::string& addr, int port, const std::optional<std::string>& from = std::nullopt);
// What a listener at fd accepts within 300 ms and reads back: the peer's
// address, or "" when nothing came.
std::string AcceptedFrom(int listen_fd);

}  // namespace palvenor::firewall::testing
