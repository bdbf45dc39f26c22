/*
 * Turns caller text into words for an `ip` command and runs such commands. The address checkers
 * parse their input, test the parsed value and print the result from it, so the caller's spelling
 * never passes through; interface names are checked byte by byte and returned unchanged. RunTool
 * reports a failed start and a bad exit status through the same error field, so callers have one
 * thing to test.
 */
#include "intern/hostnet/hostargs.h"

#include <array>

#include "intern/common/netaddr.h"

namespace palvenor::hostnet {
namespace {

bool IsDefaultWord(std::string_view s) {
  static constexpr std::array<std::string_view, 3> words = {"default", "all", "any"};
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

}  // namespace

Result<std::string> CanonicalIfaceName(std::string_view name) {
  // The emptiness test comes first so that name[0] is never read on an empty name.
  bool ok = !name.empty() && name.size() < 16 && name != "." && name != ".." && name[0] != '-';
  // Unsigned, because a signed char from 0x80 up would be negative and fail the test against ' '.
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) ok = false;
  }
  if (!ok) return Failf("invalid interface name {:?}", std::string(name));
  return std::string(name);
}

Result<std::string> CanonicalRouteDest(std::string_view dest) {
  if (IsDefaultWord(dest) || dest == "0/0") return Failf("refusing default route {:?}", std::string(dest));
  if (dest.find('/') != std::string_view::npos) {
    auto prefix = IPPrefix::Parse(dest);
    if (!prefix || !prefix->addr().Is4()) return Failf("invalid route destination {:?}", std::string(dest));
    if (prefix->IsDefaultRoute()) return Failf("refusing default route {:?}", std::string(dest));
    return prefix->String();
  }
  auto ip = IPAddr::TryParse(dest);
  if (!ip || !ip->Is4()) return Failf("invalid route destination {:?}", std::string(dest));
  if (ip->IsUnspecified()) return Failf("refusing default route {:?}", std::string(dest));
  return IPPrefix(*ip, 32).String();
}

Result<std::string> CanonicalGateway(std::string_view gw) {
  auto ip = IPAddr::TryParse(gw);
  if (!ip || !ip->Is4() || ip->IsUnspecified() || ip->IsMulticast() || ip->V4Uint() == 0xffffffffu) {
    return Failf("invalid gateway {:?}", std::string(gw));
  }
  return ip->String();
}

Result<std::string> CanonicalIfaceAddr(std::string_view addr) {
  if (addr.find('/') != std::string_view::npos) {
    auto prefix = IPPrefix::Parse(addr);
    if (!prefix || !prefix->addr().Is4() || prefix->addr().IsUnspecified() || prefix->bits() == 0) {
      return Failf("invalid interface address {:?}", std::string(addr));
    }
    return prefix->String();
  }
  auto ip = IPAddr::TryParse(addr);
  if (!ip || !ip->Is4() || ip->IsUnspecified()) return Failf("invalid interface address {:?}", std::string(addr));
  return ip->String();
}

ToolRun RunTool(std::vector<std::string> argv) {
  ToolRun run;
  auto res = system::GetRunner().Run(system::Command{.argv = std::move(argv)});
  if (!res) {
    run.result.exit_code = -1;
    run.error = std::unexpected(res.error());
    return run;
  }
  run.result = std::move(*res);
  // Read from run.result, since *res has already been moved from.
  run.error = run.result.status();
  return run;
}

}  // namespace palvenor::hostnet
