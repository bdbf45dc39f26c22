// What the central-service code needs to know about this host and the rest of
// the daemon, behind one set of replaceable functions. The daemon builds one
// set when it starts, with the pieces it owns (the connection proxy's port,
// WireGuard's local endpoint), and passes it to the download; tests pass
// fakes. Everything unset falls back to the host's own answer (addresses,
// names) or to "nothing" (no proxy, no WireGuard).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/netaddr.h"

namespace palvenor::central {

class AnswerMemo;

struct Host {
  // The address the kernel would use to reach the internet; invalid when
  // there is no route.
  std::function<IPAddr()> outbound_ip;
  // The host's name, "" when it cannot be read.
  std::function<std::string()> hostname;
  // The gateway of the default route, "" when there is none.
  std::function<std::string()> default_gateway;
  // The connection proxy's public UDP port; 0 when no proxy runs.
  std::function<int()> proxy_port;
  // The local endpoint of the WireGuard interface with this name ("" when
  // the interface is not up).
  std::function<std::string(const std::string& iface)> wg_local_endpoint;
  // Scans host for the given TCP ports; the open ones as a comma-separated
  // list.
  std::function<std::string(const std::string& host, const std::vector<int>& ports)> scan_ports;
  // One ping of host with a 1 s wait; true when it answered.
  std::function<bool(const std::string& host)> ping;
  // The service ports this node serves at its tunnel address, among the
  // candidates, as list text (self_ports.h). The default keeps its last
  // answer for as long as this Host lives.
  std::function<std::string(std::string_view tunnel_ip, const std::vector<int>& candidates)> self_ports;
  // The download's memo of its last applied answer (answer_memo.h); the
  // default is a new one, kept for as long as this Host lives.
  std::shared_ptr<AnswerMemo> answer_memo;
};

// host with every unset member set to the host's default; the functions of
// this package that take a Host expect every member set.
Host WithHostDefaults(Host host);

}  // namespace palvenor::central
