// This node's virtual devices (hosts on its LAN that the mesh reaches
// through tunnel addresses of their own), kept in vdevices.json beside the
// configuration file. Saves run on the caller's task and return their error,
// because callers report a failed save.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/stores/json_util.h"

namespace palvenor::stores {

struct VirtualDevice {
  std::string SecureIP;        // the store's key; always written
  std::string Name;            // always written
  std::string Description;     // left out when empty
  std::string TargetIP;        // LAN address; always written
  std::string MAC;             // left out when empty
  std::string Vendor;          // left out when empty
  std::string Ports;           // comma-separated; left out when empty
  std::string DefaultPort;     // left out when empty
  std::string DefaultService;  // left out when empty
  bool Enabled = false;        // left out when false
  Time CreatedAt;              // always written

  friend bool operator==(const VirtualDevice&, const VirtualDevice&) = default;
};

Json ToJson(const VirtualDevice& d);
Status FromJson(const Json& j, VirtualDevice& d);

struct DevicesConfig {
  std::vector<VirtualDevice> VirtualDevices;
};

class DevicesManager {
 public:
  // A store on this file (no migration, no load).
  explicit DevicesManager(std::string file_path);

  std::vector<VirtualDevice> GetDevices() const;
  // Replaces the device with the same SecureIP in place, or appends; saves.
  Status AddDevice(const VirtualDevice& d);
  // Replaces the device with the same SecureIP and saves; no such device:
  // nothing changes and nothing is written.
  Status UpdateDevice(const VirtualDevice& d);
  // Removes the first device with this SecureIP and saves; none: nothing
  // changes and nothing is written.
  Status RemoveDevice(const std::string& secure_ip);
  Status SetDevices(std::vector<VirtualDevice> list);
  // Changes the list in place under the store's lock and saves once when fn
  // answers true, so a device added or removed meanwhile by another task is
  // neither lost nor brought back.
  Status ModifyDevices(const std::function<bool(std::vector<VirtualDevice>&)>& fn);
  // Reads the file again; a failure keeps the list in memory.
  Status Load();
  // (the list was read from or written to the file once, last load error)
  std::pair<bool, std::optional<Error>> LoadState() const;
  // The devices are saved on every change; nothing is ever pending, so this
  // returns at once. Present so that the daemon's shutdown treats every
  // store alike.
  void Flush() {}

  // For callers that hold the write lock themselves.
  Status LoadWhileLocked();
  Status SaveWhileLocked();
  std::shared_mutex& mutex() const { return mu_; }

  const std::string& path() const { return filePath_; }

 private:
  mutable std::shared_mutex mu_;
  DevicesConfig instance_;
  std::string filePath_;
  bool loadedOK_ = false;
  std::optional<Error> loadErr_;
};

// The one-time move of the older file name, as OpenDevicesManager does it.
void MigrateDevicesFile(const std::string& old_path, const std::string& new_path);
// A store on path, loaded, after the one-time move of old_path (the older
// devices.json) to it.
std::unique_ptr<DevicesManager> OpenDevicesManager(const std::string& old_path, const std::string& path);

}  // namespace palvenor::stores
