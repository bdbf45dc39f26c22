// What the command line's screens read besides their arguments: the daemon
// (through an RPC client), the local configuration copy and device store,
// the host's WireGuard devices, the internet check, the clock and the output
// stream. The program uses
// DefaultEnv(); tests build their own, with a client on a test socket, a
// fixed clock and files in a temporary directory.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "intern/rpcclient/client_interface.h"
#include "intern/stores/vdevices.h"
#include "intern/wireguard/device.h"

namespace palvenor::screens {

// Reads the host's WireGuard devices, in the order the control interface
// lists them.
using WGDevices = std::function<Result<std::vector<wireguard::Device>>()>;
// The host's own, through the project's WireGuard control layer.
Result<std::vector<wireguard::Device>> HostWireGuardDevices();

// This program's build values.
struct BuildInfo {
  std::string node_type;  // "Client", or "Kestrova" in that edition
  std::string version;
  std::string build;
  std::string os = "linux";
  std::string arch = "amd64";
};

struct Env {
  std::shared_ptr<rpcclient::ClientInterface> rpc;
  std::ostream* out = nullptr;
  std::shared_ptr<const Clock> clock;
  std::function<bool()> internet_up;
  // Waits between polls (tests move a fake clock instead).
  std::function<void(Duration)> sleep;
  // The local configuration copy (config.json) and device store.
  std::string config_path;
  std::string vdevices_path;
  // The program path as it was invoked (argv[0]), for usage hints.
  std::string program;
  // The WireGuard views' device list.
  WGDevices wg_devices = HostWireGuardDevices;
  // Whether screens may colour their text: standard output is a terminal
  // and NO_COLOR is not set (or empty).
  bool colour = false;
  BuildInfo build;

  Time Now() const;
  void Sleep(Duration d) const;
};

// The program's environment: the process's RPC client, standard output,
// the process clock, the real internet check, the Paths locations, the
// host's WireGuard devices, the build values and the program path as
// invoked.
Env DefaultEnv(std::string program = "palvenor");

// The command line's own copy of the configuration: config.json read over
// the defaults of a new record. config.json is readable by root only; when
// it cannot be opened for lack of permission the daemon is asked instead
// (its copy has the secrets blanked). A missing or unreadable file and an
// unreachable daemon leave the defaults.
models::Config LocalConfig(const Env& env);

// This node's virtual devices from the local store, in stored order; none
// when the store cannot be read.
std::vector<stores::VirtualDevice> LocalDevices(const Env& env);

}  // namespace palvenor::screens
