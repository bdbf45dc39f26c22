// "palvenor-ui launch-check": how this computer would open a host's
// services. Prints one row for each of nine service tiles (offered or not,
// the host's port open or closed, the application that would open it) and,
// with --open, launches every offered tile one after another.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace palvenor::uilaunch {

struct LaunchCheckOptions {
  // Sleeps between launches (the pause option's seconds).
  std::function<void(std::chrono::seconds)> sleep;
  // Whether host:port takes a TCP connection within the time-out; a real
  // connection attempt unless replaced (tests point the tiles' fixed ports
  // at loopback ports of their own).
  std::function<bool(const std::string& host, int port, std::chrono::seconds timeout)> reachable;
};

// 0 after the table was printed, 2 for an option error or a missing or
// invalid host.
int LaunchCheck(const std::vector<std::string>& args, std::ostream& out, const LaunchCheckOptions& options = {});

}  // namespace palvenor::uilaunch
