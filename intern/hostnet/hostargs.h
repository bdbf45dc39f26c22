// Checks for values that reach the host's `ip` tool.
//
// Every interface name, address, prefix and gateway is parsed and printed
// back in canonical form before it becomes a word of a command, so that no
// text from outside can turn into an option or another object. Default-route
// forms are refused outright: no caller of these tools may route everything.
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/system/runner.h"

namespace palvenor::hostnet {

// A Linux interface name: 1..15 bytes, not "." or "..", no "/", ":" or
// white space, and not starting with "-".
Result<std::string> CanonicalIfaceName(std::string_view name);
// An IPv4 route destination: an address (as /32) or a prefix. "default",
// "all", "any", 0.0.0.0, 0/0 and any other /0 are refused.
Result<std::string> CanonicalRouteDest(std::string_view dest);
// A unicast IPv4 gateway address.
Result<std::string> CanonicalGateway(std::string_view gw);
// An IPv4 interface address, bare or with a prefix length (host bits kept).
Result<std::string> CanonicalIfaceAddr(std::string_view addr);

// One run of a host tool through the process runner: the result, or for a
// program that could not be started an empty result with exit code -1 and
// the start error as `error`.
struct ToolRun {
  system::CommandResult result;
  Status error;  // the start error or the exit status; no error on success
};
ToolRun RunTool(std::vector<std::string> argv);

}  // namespace palvenor::hostnet
