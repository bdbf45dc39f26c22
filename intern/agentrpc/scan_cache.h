// The result of the last LAN scan, kept for one hour in scan-cache.json so
// that adding a virtual device can take a scanned host name for an address
// and name and describe the device from the scan.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::config {
class ConfigManager;
}

namespace palvenor::agentrpc {

// One scanned host as replies and the cache carry it.
struct ScannedDevice {
  std::string IP;
  std::string MAC;
  std::string Vendor;
  std::string Hostname;
  bool IsOnvif = false;
};

struct scanCacheEntry {
  Time Timestamp;
  std::string Subnet;
  std::vector<ScannedDevice> Devices;
};

// A cache at most this old is used.
inline constexpr Duration kScanCacheValidity = std::chrono::hours(1);

// Writes the cache (now, subnet, devices) atomically with mode 0644;
// failures are logged at debug level only.
void saveScanCache(const std::string& subnet, const std::vector<ScannedDevice>& devices);
// The valid cache, or the read/decode error, or "cache expired".
Result<scanCacheEntry> loadScanCache();

struct CacheHit {
  std::string value;  // the derived name, or the address
  std::string vendor;
  bool found = false;
};
// By exact address: the device's derived name and vendor.
CacheHit lookupDeviceFromCache(const std::string& ip);
// By host name (lower case, blanks and "_" as "-"): the address and vendor.
CacheHit lookupIPFromCacheByName(const std::string& name);

// The service ports of the port table that accept a TCP connection on ip
// within 100 ms, ascending, joined with ",".
std::string probeCommonPorts(const config::ConfigManager& config, const std::string& ip);
// The default port and service for a ports text.
std::pair<std::string, std::string> getDefaultPortService(const config::ConfigManager& config, const std::string& ports);

}  // namespace palvenor::agentrpc
