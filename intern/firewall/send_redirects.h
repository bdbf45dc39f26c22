// ICMP redirects on the tunnel interface of a relay host.
//
// A relay host forwards traffic between two peers out of the same interface
// it came in on (pwg0). The kernel then tells the sender, with an ICMP
// redirect, to use a "better" first hop on the same link, which means
// nothing on a WireGuard interface and only adds traffic. The kernel sends
// a redirect when the interface's switch or the "all" switch is on, so both
// are turned off; the previous "all" value is put back at shutdown, and the
// interface's own value goes with the interface.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {

// The switches and what was changed of them; the agent's Firewall owns one.
class Redirects {
 public:
  // `sysctl -w` runs through runner (none: the process runner).
  explicit Redirects(std::shared_ptr<system::Runner> runner = nullptr) : runner_(std::move(runner)) {}

  // Makes net.ipv4.conf.all.send_redirects and
  // net.ipv4.conf.<iface>.send_redirects 0 with `sysctl -w` where they are
  // not; the first change of "all" remembers its value for RestoreRedirects.
  // Reads the switches from /proc/sys, so a pass that finds them off runs
  // nothing.
  Status TunnelRedirectsOff(std::string_view iface);

  // Puts back the "all" value (and the interface's, while it exists) that
  // TunnelRedirectsOff changed; nothing when it changed nothing.
  Status RestoreRedirects();

 private:
  Status Write(std::string_view scope, std::string_view value);

  std::shared_ptr<system::Runner> runner_;
  std::mutex mu_;
  // Guarded by mu_: "all" before the first change, and the interface
  // changed, with its value before.
  std::optional<std::string> saved_all_;
  std::string saved_iface_;
  std::optional<std::string> saved_iface_value_;
};

}  // namespace palvenor::firewall
