// Finds the control interface of a WireGuard device by its name.
//
// A device served by the userspace program has its socket
// "<WireguardRunDir>/<name>.sock"; any other device is asked through the
// kernel's generic netlink family. The choice is made again on every call,
// so a device that moves from one implementation to the other is followed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

class Control final : public Client {
 public:
  Result<Device> GetDevice(std::string_view name) override;
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override;
  // A userspace device: its control socket takes a connection. Any other:
  // the interface's driver is the kernel's WireGuard module.
  bool DeviceAnswers(std::string_view name) override;
};

// The names of the host's WireGuard devices, in interface-index order:
// interfaces served by the userspace program (a control socket in the run
// directory) and kernel WireGuard interfaces. Fails when the interface list
// cannot be read.
Result<std::vector<std::string>> ListDeviceNames();

// How many writes Control has sent to any device since the process began.
uint64_t DeviceWrites();

// The process-wide control interface: a Control unless replaced (tests).
// Replacing it empties the device-peer cache.
Client& GetControl();
void SetControl(std::shared_ptr<Client> client);

}  // namespace palvenor::wireguard
