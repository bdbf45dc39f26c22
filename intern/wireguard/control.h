// Finds the control interface of a WireGuard device by its name.
//
// A device served by the userspace program has its socket
// "<WireguardRunDir>/<name>.sock"; any other device is asked through the
// kernel's generic netlink family. The choice is made again on every call,
// so a device that moves from one implementation to the other is followed.
#pragma once

#include <cstdint>
#include <memory>

#include "intern/wireguard/device.h"

namespace palvenor::wireguard {

class Control final : public Client {
 public:
  Result<Device> GetDevice(std::string_view name) override;
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override;
};

// How many writes Control has sent to any device since the process began.
uint64_t DeviceWrites();

// The process-wide control interface: a Control unless replaced (tests).
Client& GetControl();
void SetControl(std::shared_ptr<Client> client);

}  // namespace palvenor::wireguard
