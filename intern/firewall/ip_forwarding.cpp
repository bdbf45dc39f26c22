/*
 * Reads the kernel's IPv4 forwarding switch through sysctl, and turns it on in two steps: the
 * drop-in file for later boots, then the running kernel. The steps are independent, so a failed
 * write does not keep the switch from being set now.
 */
#include "intern/firewall/ip_forwarding.h"

#include "intern/atomic/atomic.h"
#include "intern/common/fdio.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

constexpr std::string_view kArea = "firewall";

}  // namespace

Result<bool> IsIPForwardingEnabled(system::Runner& runner) {
  auto run = runner.Run(system::Command{.argv = {"sysctl", "net.ipv4.ip_forward"}});
  if (!run) return Fail(run.error());
  if (auto st = run->status(); !st) return Fail(st.error());
  return run->combined().find("= 1") != std::string::npos;
}

std::pair<bool, Status> IPForwardingEnable(system::Runner& runner, const std::string& drop_in, bool enable) {
  if (!enable) {
    auto on = IsIPForwardingEnabled(runner);
    if (!on) return {false, Fail(on.error())};
    return {*on, Status{}};
  }
  const std::string& path = drop_in;
  // An empty path is treated as content that already matches, so nothing is read or written. A
  // file that cannot be read, such as one not there yet, counts as different and is written.
  auto current = path.empty() ? Result<std::string>(std::string(kSysctlDropInText)) : ReadWholeFile(path);
  if (!current || *current != kSysctlDropInText) {
    // Atomic replace with mode 0644, whatever mode a hand edit left.
    if (auto st = atomic::WriteFile(path, kSysctlDropInText, 0644); !st) {
      logging::Warnf(kArea, "cannot persist IP forwarding in {}: {}", path, st.error());
    } else {
      logging::Infof(kArea, "IP forwarding persisted in {}", path);
    }
  }
  auto run = runner.Run(system::Command{.argv = {"sysctl", "-w", "net.ipv4.ip_forward=1"}});
  if (!run) return {true, Fail(run.error())};
  return {true, run->status()};
}

}  // namespace palvenor::firewall
