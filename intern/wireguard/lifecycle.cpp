/*
 * Drives the tunnel interface through the host's ip tool and wireguard-go, and judges its state by
 * whether the device answers. A start creates the link with WgInterfaceUp only when there is no
 * answer, then checks the address; a stop marks peers down and saves before the link is deleted.
 * GetWgImplementation only returns its choice, so the caller must hand it to SetImplementation
 * before the first bring-up, or WgInterfaceUp takes the kernel branch. None of these functions
 * takes DeviceLock itself.
 */
#include "intern/wireguard/lifecycle.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/hostargs.h"
#include "intern/system/runner.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/uapi.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kArea = "wireguard";
// mu guards impl, which may be read and set from different threads.
struct State {
  std::mutex mu;
  std::string impl;
};

State& S() {
  static State s;
  return s;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The error member of the returned ToolRun is a status: has_value() means that the command
// succeeded, and error.error() may be read only when it is false.
hostnet::ToolRun Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return hostnet::RunTool(std::move(args));
}

std::string Trimmed(const hostnet::ToolRun& run) { return paths::TrimSpace(run.result.combined()); }

// A probe name that no host link has: "test" unless taken.
std::string ProbeLinkName() {
  // A failed show means that the name is free. With "test" taken, the names pvprobe0 to pvprobe99
  // are tried in turn. On a taken name the link add in GetWgImplementation would fail and the
  // kernel would look as if it had no WireGuard.
  if (!Ip({"link", "show", "test"}).error.has_value()) return "test";
  for (int i = 0; i < 100; ++i) {
    std::string name = fmt::format("pvprobe{}", i);
    if (!Ip({"link", "show", name}).error.has_value()) return name;
  }
  return "pvprobe-x";
}

// Waits until the userspace device answers on its control socket. The
// program's background half sets the interface's MTU to its own default
// while it starts, so the MTU must only be set after it serves requests.
Status WaitUserspaceReady(std::string_view iface, std::chrono::milliseconds limit) {
  auto deadline = MonotonicNow() + limit;
  UserspaceClient client(paths::GetPaths().WireguardRunDir, limit);
  for (;;) {
    auto dev = client.GetDevice(iface);
    if (dev) return {};
    // The deadline is looked at only after a failed query, so the device is asked at least once,
    // and the error reported is that of the last query.
    if (MonotonicNow() >= deadline) return Fail(Wrap("device did not answer", dev.error()));
    SleepFor(std::chrono::milliseconds(10));
  }
}

Status StartUserspace(const UserspaceProgram& userspace, const std::string& program, std::string_view iface) {
  // A supplied starter replaces the wait as well as the launch, so it must return only when the
  // device answers: WgInterfaceUp sets the MTU right afterwards.
  if (userspace.start) return userspace.start(program, iface);
  if (auto st = StartUserspaceProgram(program, iface); !st) return st;
  return WaitUserspaceReady(iface, std::chrono::seconds(5));
}

}  // namespace

std::shared_mutex& DeviceLock() {
  static std::shared_mutex mu;
  return mu;
}

std::string Implementation() {
  std::lock_guard lock(S().mu);
  // The copy is made while the lock is held, so the caller's string is not touched by a later
  // SetImplementation.
  return S().impl;
}

void SetImplementation(std::string_view impl) {
  std::lock_guard lock(S().mu);
  S().impl = std::string(impl);
}

std::string_view TunnelStateLabel(bool exists) { return exists ? kStateRunning : kStateStopped; }

std::string WireguardGoPath(const UserspaceProgram& userspace) {
  for (const auto& p : userspace.candidates) {
    if (FileExists(p)) return p;
  }
  return "";
}

Result<std::string> GetWgImplementation(const models::Config& cfg, const UserspaceProgram& userspace) {
  std::string go = WireguardGoPath(userspace);
  // With LegacyWireGuard set, an existing program is enough and the kernel is not probed. Without
  // the program, the setting only causes a warning and detection goes on as usual.
  if (cfg.LegacyWireGuard) {
    if (!go.empty()) {
      logging::Debugf(kArea, "LegacyWireGuard enabled - using wireguard-go");
      logging::Infof(kArea, "using {}", go);
      return std::string(kImplUserspace);
    }
    std::string wanted;
    for (const auto& p : userspace.candidates) wanted += (wanted.empty() ? "" : " or ") + p;
    logging::Warnf(kArea, "LegacyWireGuard enabled but {} is missing - falling back to autodetection", wanted);
  }
  const std::string probe = ProbeLinkName();
  // Kernel support is tested by making a real link, which is deleted again at once. This needs the
  // right to create links; without it the add fails and detection moves on to the userspace
  // program.
  if (Ip({"link", "add", "dev", probe, "type", "wireguard"}).error.has_value()) {
    Ip({"link", "del", "dev", probe});
    return std::string(kImplKernel);
  }
  if (!go.empty()) {
    // Here the program must also run: a file that exists but fails on --version is not chosen.
    auto version = hostnet::RunTool({go, "--version"});
    if (version.error.has_value()) {
      logging::Infof(kArea, "using {}", go);
      return std::string(kImplUserspace);
    }
  }
  return Fail("WireGuard is not installed");
}

bool WgInterfaceAvailable(std::string_view name) {
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) return false;
  auto run = Ip({"-o", "link", "show", "dev", *canon});
  // The exit status is not consulted, only the text. For "7: pwg0: <UP>" the pieces are "7:" and
  // "pwg0:", and dropping the colon leaves "pwg0", which matches. Empty output gives a single
  // empty piece and so false.
  std::string out = run.result.combined();
  // The second blank-separated piece is "<name>:".
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= out.size() && pieces.size() < 2) {
    size_t sp = out.find(' ', start);
    if (sp == std::string::npos) sp = out.size();
    pieces.push_back(std::string_view(out).substr(start, sp - start));
    start = sp + 1;
  }
  if (pieces.size() < 2) return false;
  std::string second;
  for (char c : pieces[1]) {
    if (c != ':') second.push_back(c);
  }
  return second == *canon;
}

Status SetInterfaceMTU(std::string_view name, int64_t mtu) {
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) return Fail(canon.error());
  auto run = Ip({"link", "set", "dev", *canon, "mtu", std::to_string(mtu)});
  if (run.error.has_value()) return {};
  return Fail(fmt::format("{} ({})", run.error.error().text(), Trimmed(run)));
}

void logTunnelMTU(int64_t mtu) {
  // The value is the effective one, so a configured MTU that works out to kMinTunnelMTU is logged
  // without the "(config)" mark.
  if (mtu == models::kMinTunnelMTU) {
    logging::Infof(kArea, "tunnel MTU {}", mtu);
  } else {
    logging::Infof(kArea, "tunnel MTU {} (config)", mtu);
  }
}

// Only an invalid name ends this early. After a failed creation the MTU and up steps are still
// tried and log their own errors, and a link that already exists gets both steps too.
void WgInterfaceUp(std::string_view name, const models::Config& cfg, const UserspaceProgram& userspace) {
  auto canon = hostnet::CanonicalIfaceName(name);
  if (!canon) {
    logging::Errorf(kArea, "{}", canon.error().text());
    return;
  }
  if (WgInterfaceAvailable(*canon)) {
    logging::Debugf(kArea, "interface - {} already exists", *canon);
  } else if (Implementation() == kImplUserspace) {
    std::string go = WireguardGoPath(userspace);
    Status st = go.empty() ? Status(Fail("wireguard-go not found")) : StartUserspace(userspace, go, *canon);
    if (!st) {
      logging::Debugf(kArea, "IPDeviceUp failed: {}", st.error().text());
    } else {
      logging::Debugf(kArea, "interface - {} added (userspace)", *canon);
    }
  } else {
    auto run = Ip({"link", "add", "dev", *canon, "type", "wireguard"});
    if (!run.error.has_value()) {
      logging::Errorf(kArea, "ip link add {} failed: {} ({})", *canon, run.error.error().text(), Trimmed(run));
    } else {
      logging::Debugf(kArea, "interface - {} added (kernel)", *canon);
    }
  }
  // This must follow the creation branch: the userspace start has by then waited for the device,
  // so wireguard-go no longer overwrites the value with its default.
  int64_t mtu = models::EffectiveTunnelMTU(cfg.Wireguard.MTU);
  if (auto st = SetInterfaceMTU(*canon, mtu); !st) {
    logging::Errorf(kArea, "ip link set mtu {} {} failed: {}", mtu, *canon, st.error().text());
  }
  logTunnelMTU(mtu);
  auto up = Ip({"link", "set", "up", "dev", *canon});
  if (!up.error.has_value()) {
    logging::Errorf(kArea, "ip link set up {} failed: {} ({})", *canon, up.error.error().text(), Trimmed(up));
  }
}

void WgInterfaceDown(std::string_view name) {
  auto canon = hostnet::CanonicalIfaceName(name);
  if (canon && WgInterfaceAvailable(*canon)) {
    if (!Ip({"link", "delete", "dev", *canon}).error.has_value()) {
      logging::Debugf(kArea, "Interface {} was not available", *canon);
    }
    return;
  }
  logging::Debugf(kArea, "Interface {} does not exists", std::string(name));
}

// Makes SecureIP the interface's address and runs no change when it is already there. A failed
// read of the current address is only traced and leaves current empty, so the add below is still
// tried.
Status WGCheckAddress(const models::Config& cfg) {
  const std::string iface = paths::WgInterface();
  std::string current;
  if (auto addr = hostnet::GetAddress(iface)) {
    current = *addr;
  } else {
    logging::Tracef(kArea, "getting interface address: {}", addr.error().text());
  }
  const std::string& secure_ip = cfg.Wireguard.SecureIP;
  if (secure_ip.empty()) {
    return Fail("WGCheckAddress: SecureIP is empty in config - cannot set interface address");
  }
  // The address comes from the central service: it must be an IPv4
  // address before it reaches a command.
  if (!hostnet::CanonicalIfaceAddr(secure_ip)) {
    return Failf("WGCheckAddress: SecureIP {:?} is not an IPv4 address", secure_ip);
  }
  if (current == secure_ip) return {};
  logging::Tracef(kArea, "startup - wireguard - interface {} IP set to {}", iface, secure_ip);
  if (!current.empty() && current.find('/') == std::string::npos) hostnet::DeleteAddress(iface, current + "/32");
  if (auto st = hostnet::AddAddress(iface, secure_ip); !st) {
    logging::Debugf(kArea, "{}", st.error().text());
    return Failf("could not set IP of {}", iface);
  }
  return {};
}

models::Config Lifecycle::ConfigCopy() const { return deps_.config_copy ? deps_.config_copy() : models::Config{}; }

void Lifecycle::SetTunnelText(std::string_view text) const {
  if (deps_.set_tunnel_state) deps_.set_tunnel_state(text);
}

void Lifecycle::WireguardTunnelStart() const {
  logging::Debugf(kArea, "tunnel - starting WireGuard tunnels");
  SetTunnelText(kStateStarting);
  models::Config snapshot = ConfigCopy();
  std::string status = GetTunnelStatus();
  logging::Debugf(kArea, "tunnel - service is {}", status);
  if (status != kStateRunning) WgInterfaceUp(paths::WgInterface(), ConfigCopy(), deps_.userspace);
  (void)WGCheckAddress(snapshot);
  // The device is asked afresh, so the text shows whether it answers now, not whether each step
  // worked. A failed address check does not change it.
  SetTunnelText(TunnelStateLabel(GetTunnelState()));
  logging::Debugf(kArea, "tunnel - start complete");
}

void Lifecycle::WireguardTunnelStop() const {
  logging::Debugf(kArea, "Stopping Wireguard Tunnels");
  // Returning before any text is set makes a repeated stop harmless: no peer is marked and nothing
  // is saved.
  if (!GetTunnelState()) return;
  SetTunnelText(kStateStopping);
  models::Config snapshot = ConfigCopy();
  // Peers is optional, hence the test before it is dereferenced.
  if (snapshot.Wireguard.Peers && deps_.mark_peer_wg_down) {
    for (const auto& peer : *snapshot.Wireguard.Peers) deps_.mark_peer_wg_down(peer.NodeID);
  }
  if (deps_.save_config) {
    // A failed save is only logged, so it cannot keep the interface from being deleted.
    if (auto st = deps_.save_config(); !st) logging::Errorf(kArea, "saving configuration: {}", st.error().text());
  }
  WgInterfaceDown(paths::WgInterface());
  // wireguard-go notices the deleted link and ends a moment later; until
  // then its control socket still answers. Wait briefly so the state shown
  // is the one the tunnel is about to have.
  for (int i = 0; i < 100 && GetTunnelState(); ++i) SleepFor(std::chrono::milliseconds(20));
  // The wait above lasts at most 100 rounds of 20 ms, about two seconds. If the device still
  // answers after that, the text goes back to "Running".
  SetTunnelText(TunnelStateLabel(GetTunnelState()));
  logging::Debugf(kArea, "WireguardTunnelStop - done");
}

bool GetTunnelState() {
  // Asked without the device lock and without reading the device: the
  // status methods ask on every call, and neither a full write in progress
  // nor a thousand peers should slow their answer.
  return GetControl().DeviceAnswers(paths::WgInterface());
}

std::string GetTunnelStatus() { return std::string(TunnelStateLabel(GetTunnelState())); }

int LiveInterfaceMTU() {
  std::string name = paths::WgInterface();
  // The kernel's name field holds IFNAMSIZ bytes including the terminator. This check is what
  // keeps the copy of size() + 1 bytes below within it.
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
  // 0 stands for every failure, a missing interface included, so callers must not take it for a
  // real MTU.
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

}  // namespace palvenor::wireguard
