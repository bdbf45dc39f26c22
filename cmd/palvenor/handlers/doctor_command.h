// `doctor` / `check`: a table of the host's prerequisites and hazards for
// the agent, then the required actions and warnings found. Reads and
// probes only; changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/doctor/deps.h"
#include "intern/doctor/diagnosis.h"
#include "intern/models/config.h"
#include "intern/routes/ipv6_stopgap.h"

namespace palvenor::handlers {

struct CommandParts;

// Everything the doctor looks at (CommandParts::doctor). Real() is the
// host; tests build their own.
struct DoctorProbes {
  std::function<bool()> wireguard_kernel, wireguard_tools, nftables, nmap;
  std::function<doctor::TegraVerdict()> tegra;
  std::function<Result<std::vector<doctor::InputBlock>>(int port, std::string_view iface)> inbound;
  std::function<Result<std::vector<doctor::ForwardBlock>>(std::string_view iface)> forward;
  std::function<Result<doctor::FirewalldCheck>(int port, std::string_view iface)> firewalld;
  std::function<bool()> loopback;
  std::function<routes::IPv6Status(const models::Config&)> ipv6;
  // A host tool's output (lsmod, wg --version, nmap --version, ufw status,
  // uname -r), nullopt when it cannot run or fails.
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> tool;
  std::function<bool(const std::string& name)> on_path;
  std::function<std::optional<std::string>()> ip_forward;  // /proc/sys/net/ipv4/ip_forward
  std::function<int()> live_mtu;                          // the tunnel interface's, 0 when absent
  std::function<std::optional<long>()> open_files_limit;  // soft RLIMIT_NOFILE
  std::function<bool()> is_root;

  static DoctorProbes Real();
};

Status HandleDoctor(const CommandParts& parts, const std::vector<std::string>& words);

// The required action for a blocking forward chain.
std::string forwardFix(std::string_view iface, const doctor::ForwardBlock& b);
// The required action for firewalld.
std::string firewalldFix(const doctor::Firewalld& f, int port, std::string_view iface);

}  // namespace palvenor::handlers
