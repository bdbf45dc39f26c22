/*
 * Turns off the kernel's ICMP redirects for a tunnel interface and later puts the old switch
 * values back. Switches are read straight from /proc/sys and written through sysctl, so a command
 * runs only where a value has to change. Both public methods hold one mutex over the saved values:
 * the first records them as it changes a switch, the second writes them back and forgets them.
 */
#include "intern/firewall/send_redirects.h"

#include <mutex>
#include <optional>
#include <string>

#include "intern/common/fdio.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

constexpr std::string_view kArea = "firewall";

std::string Key(std::string_view scope) { return fmt::format("net.ipv4.conf.{}.send_redirects", scope); }

// The switch's value ("0", "1"), or nothing when it cannot be read (no
// such interface).
std::optional<std::string> Read(std::string_view scope) {
  auto text = ReadWholeFile(fmt::format("/proc/sys/net/ipv4/conf/{}/send_redirects", scope));
  if (!text) return std::nullopt;
  // The kernel ends the value with a newline, which would defeat the comparison with "0".
  return paths::TrimSpace(*text);
}

// Interface names as the kernel takes them; anything else is refused before
// it reaches a command.
bool ValidInterface(std::string_view name) {
  // "all" and "default" sit beside the interfaces in the conf directory without being one, and "."
  // and ".." would lead the path elsewhere.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name == "all" || name == "default") {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status Redirects::Write(std::string_view scope, std::string_view value) {
  auto run = (runner_ ? *runner_ : system::GetRunner()).Run(
      system::Command{.argv = {"sysctl", "-w", fmt::format("{}={}", Key(scope), value)}});
  if (!run) return Fail(run.error());
  if (auto st = run->status(); !st) {
    return Fail(Wrap(fmt::format("sysctl -w {}", Key(scope)), Error(paths::TrimSpace(run->combined()))));
  }
  return {};
}

Status Redirects::TunnelRedirectsOff(std::string_view iface) {
  if (!ValidInterface(iface)) return Failf("invalid interface name {:?}", iface);
  // Held over reads and writes, so a restore cannot slip between changing a switch and saving its
  // old value.
  std::lock_guard lock(mu_);
  if (auto all = Read("all"); all && *all != "0") {
    if (auto st = Write("all", "0"); !st) return st;
    // Saved after the write succeeded, and the first value wins.
    if (!saved_all_) saved_all_ = *all;
    logging::Infof(kArea, "ICMP redirects off (all was {}) while relaying on {}", *all, iface);
  }
  auto value = Read(iface);
  if (!value) return Failf("interface {} has no send_redirects switch", iface);
  if (*value != "0") {
    if (auto st = Write(iface, "0"); !st) return st;
    // A further change on the same interface keeps the value found first.
    if (saved_iface_ != iface) {
      saved_iface_ = std::string(iface);
      saved_iface_value_ = *value;
    }
    logging::Debugf(kArea, "ICMP redirects off on {}", iface);
  }
  return {};
}

Status Redirects::RestoreRedirects() {
  std::lock_guard lock(mu_);
  Status result;
  // The read tests whether the interface still exists; if it is gone, there is nothing to put
  // back.
  if (!saved_iface_.empty() && saved_iface_value_ && Read(saved_iface_)) {
    if (auto st = Write(saved_iface_, *saved_iface_value_); !st) result = st;
  }
  if (saved_all_) {
    if (auto st = Write("all", *saved_all_); !st) {
      result = st;
    } else {
      logging::Infof(kArea, "ICMP redirects restored (all={})", *saved_all_);
    }
  }
  saved_all_.reset();
  saved_iface_.clear();
  saved_iface_value_.reset();
  return result;
}

}  // namespace palvenor::firewall
