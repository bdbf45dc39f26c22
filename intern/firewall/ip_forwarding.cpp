#include "intern/firewall/ip_forwarding.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

constexpr std::string_view kArea = "firewall";

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain write of the whole file with mode 0644 (also on an existing file,
// whose mode an earlier hand edit may have changed).
Status WriteDropIn(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return Fail(PathError("open", path, errno));
  size_t n = std::fwrite(kSysctlDropInText.data(), 1, kSysctlDropInText.size(), f);
  int write_errno = errno;
  if (std::fclose(f) != 0 && n == kSysctlDropInText.size()) return Fail(PathError("close", path, errno));
  if (n != kSysctlDropInText.size()) return Fail(PathError("write", path, write_errno));
  if (::chmod(path.c_str(), 0644) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

}  // namespace

Result<bool> IsIPForwardingEnabled() {
  auto run = system::GetRunner().Run(system::Command{.argv = {"sysctl", "net.ipv4.ip_forward"}});
  if (!run) return Fail(run.error());
  if (auto st = run->status(); !st) return Fail(st.error());
  return run->combined().find("= 1") != std::string::npos;
}

std::pair<bool, Status> IPForwardingEnable(bool enable) {
  if (!enable) {
    auto on = IsIPForwardingEnabled();
    if (!on) return {false, Fail(on.error())};
    return {*on, Status{}};
  }
  const std::string path = config::GetPaths().SysctlDropIn;
  auto current = ReadWhole(path);
  if (!current || *current != kSysctlDropInText) {
    if (auto st = WriteDropIn(path); !st) {
      logging::Warnf(kArea, "cannot persist IP forwarding in {}: {}", path, st.error());
    } else {
      logging::Infof(kArea, "IP forwarding persisted in {}", path);
    }
  }
  auto run = system::GetRunner().Run(system::Command{.argv = {"sysctl", "-w", "net.ipv4.ip_forward=1"}});
  if (!run) return {true, Fail(run.error())};
  return {true, run->status()};
}

}  // namespace palvenor::firewall
