// The WireGuard interface's lifecycle: which implementation serves it,
// creating it, its MTU, address and state, and deleting it.
//
// Interface commands run the host's `ip` tool through the process runner.
// The userspace program is looked for at /usr/local/bin/wireguard-go, then
// /usr/bin/wireguard-go. Bring-up never fails towards the caller: every
// failed step is logged and the caller reads the outcome from
// GetTunnelState(), which asks the device itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"

namespace palvenor::wireguard {

inline constexpr std::string_view kImplKernel = "kernel";
inline constexpr std::string_view kImplUserspace = "wireguard-go";
inline constexpr std::string_view kStateRunning = "Running";
inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateStopping = "Stopping";

// Where the userspace program is looked for and how it is started.
using UserspaceStarter = std::function<Status(const std::string& program, std::string_view iface)>;
struct UserspaceProgram {
  // The places looked at, in order; the first that exists is used.
  std::vector<std::string> candidates = {"/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"};
  // Starts program for iface and returns once the device answers; empty:
  // the real start (the program in the background, then up to 5 s of
  // waiting for its control socket).
  UserspaceStarter start;
};

// What the tunnel's start and stop need from the rest of the agent. A
// missing function is skipped (a missing configuration copy gives the
// default record).
struct Deps {
  std::function<models::Config()> config_copy;             // a snapshot of the live configuration
  std::function<Status()> save_config;                     // saves the live configuration
  std::function<void(std::string_view)> set_tunnel_state;  // the application state's tunnel text
  // Marks a peer's WireGuard side as not alive in the peer-state store
  // (creating a state that holds only the node id when there is none).
  std::function<void(const std::string& node_id)> mark_peer_wg_down;
  // The userspace program a start brings the interface up with.
  UserspaceProgram userspace;
};

// The tunnel's start and stop with the agent's parts they work with. The
// program builds one at start and hands it to those that start or stop the
// tunnel; it keeps no state of its own beyond deps, so one object may be
// shared across threads.
class Lifecycle {
 public:
  explicit Lifecycle(Deps deps) : deps_(std::move(deps)) {}

  // Brings the interface up when the device does not answer, sets its
  // address, and shows "Starting", then the outcome, as the tunnel state.
  void WireguardTunnelStart() const;
  // When the device answers: shows "Stopping", marks every configured
  // peer's WireGuard side down, saves the configuration, deletes the
  // interface and shows the outcome.
  void WireguardTunnelStop() const;

 private:
  models::Config ConfigCopy() const;
  void SetTunnelText(std::string_view text) const;

  Deps deps_;
};

// The process-wide reader/writer lock of the device: writers of the device
// hold it exclusively, readers shared. Take it before the device-peer
// cache's lock.
std::shared_mutex& DeviceLock();

// The implementation chosen at daemon start ("kernel", "wireguard-go" or
// empty when detection failed); empty and "kernel" both select the kernel.
std::string Implementation();
void SetImplementation(std::string_view impl);

// The label of a device-exists flag: "Running" or "Stopped".
std::string_view TunnelStateLabel(bool exists);

// The userspace program's path: the first of the candidates that exists,
// "" when none does.
std::string WireguardGoPath(const UserspaceProgram& userspace = {});

// The implementation to use: the userspace program when cfg asks for it
// (LegacyWireGuard) and it exists, else the kernel's when it can make a
// link, else the userspace program.
Result<std::string> GetWgImplementation(const models::Config& cfg, const UserspaceProgram& userspace = {});
bool WgInterfaceAvailable(std::string_view name);
// Creates the interface with the chosen implementation when it is missing,
// sets the MTU that cfg asks for (within the allowed range) and sets it up.
void WgInterfaceUp(std::string_view name, const models::Config& cfg, const UserspaceProgram& userspace = {});
Status SetInterfaceMTU(std::string_view name, int64_t mtu);
void WgInterfaceDown(std::string_view name);
Status WGCheckAddress(const models::Config& cfg);
bool GetTunnelState();
std::string GetTunnelStatus();
int LiveInterfaceMTU();
void logTunnelMTU(int64_t mtu);

}  // namespace palvenor::wireguard
