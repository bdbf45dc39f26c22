// An in-memory WireGuard device behind the control interface, for unit
// tests, the stress test and benchmarks: it applies configuration writes as
// the real device does (update-only, remove, replace of allowed IPs or of
// all peers) and counts reads and writes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "intern/wireguard/device.h"

namespace palvenor::wireguard::testing {

class MemoryDevice final : public Client {
 public:
  explicit MemoryDevice(std::string name) { dev_.name = std::move(name); dev_.type = "userspace"; }

  Result<Device> GetDevice(std::string_view name) override;
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override;

  // Direct access for test set-up (no counting).
  Device Snapshot() const;
  void Set(Device dev);
  // Sets one peer's last handshake (as a handshake would).
  void SetHandshake(const Key& key, Time when);
  // Makes every call fail (the device went away).
  void SetGone(bool gone) { gone_ = gone; }

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

 private:
  mutable std::mutex mu_;
  Device dev_;
  std::atomic<bool> gone_{false};
};

}  // namespace palvenor::wireguard::testing
