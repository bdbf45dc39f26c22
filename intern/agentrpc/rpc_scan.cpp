// The network scan method and the scan cache it leaves for adding virtual
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// devices.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "intern/agentrpc/rpc_handlers.h"
#include "intern/agentrpc/scan_cache.h"
#include "intern/atomic/atomic.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/discovery/scan.h"
#include "intern/logging/logging.h"
#include "intern/console/files.h"
#include "pkg/services/services.h"

namespace palvenor::agentrpc {
namespace {

constexpr std::string_view kArea = "daemon";

// Gives the name form that both cache lookups use: "Living_Room TV" becomes "living-room-tv".
// Other characters, dots included, stay, and repeated separators are not merged. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string NormalisedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == ' ' || c == '_') c = '-';
  }
  return out;
}

// A missing key and a value of another type both give an empty string, so a damaged cache field
// does not throw.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

rpc::Map DeviceMap(const ScannedDevice& d) {
  rpc::Map m;
  m["IP"] = d.IP;
  m["MAC"] = d.MAC;
  m["Vendor"] = d.Vendor;
  m["Hostname"] = d.Hostname;
  m["IsOnvif"] = d.IsOnvif;
  return m;
}

}  // namespace

namespace methods {

Status ScanNetwork(agent::Agent&, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* subnet = TextArg(args, "Subnet");
  auto result = discovery::ScanLAN(subnet != nullptr ? *subnet : std::string());
  if (!result) {
    // A failed scan is reported inside a successful reply, so callers must check Success. The
    // return comes before the cache is written, so an earlier scan stays available.
    reply["Success"] = false;
    reply["Error"] = result.error().text();
    return {};
  }
  std::vector<ScannedDevice> devices;
  std::vector<rpc::Map> maps;
  for (const auto& d : result->Devices) {
    // The values are matched by position, so they must follow the field order of ScannedDevice;
    // swapping two text fields would still compile.
    devices.push_back({d.IP, d.MAC, d.Vendor, d.Hostname, d.IsOnvif});
    maps.push_back(DeviceMap(devices.back()));
  }
  // The result of saving is not reported back: a scan whose cache can't be written still succeeds
  // for the caller.
  saveScanCache(result->Subnet, devices);
  reply["Devices"] = rpc::Value::Of(std::move(maps));
  reply["Count"] = static_cast<int64_t>(devices.size());
  reply["Subnet"] = result->Subnet;
  reply["Success"] = true;
  return {};
}

}  // namespace methods

void saveScanCache(const std::string& subnet, const std::vector<ScannedDevice>& devices) {
  std::string text;
  try {
    nlohmann::ordered_json doc;
    doc["timestamp"] = Now().RFC3339();
    doc["subnet"] = subnet;
    if (devices.empty()) {
      // An empty scan is written as null, not as an empty array. loadScanCache reads both as no
      // devices.
      doc["devices"] = nullptr;
    } else {
      doc["devices"] = nlohmann::ordered_json::array();
      for (const auto& d : devices) {
        nlohmann::ordered_json e;
        e["Hostname"] = d.Hostname;
        e["IP"] = d.IP;
        e["IsOnvif"] = d.IsOnvif;
        e["MAC"] = d.MAC;
        e["Vendor"] = d.Vendor;
        doc["devices"].push_back(std::move(e));
      }
    }
    // Writing the JSON text throws when a string, such as a host name from the network, is not
    // valid UTF-8. The catch then leaves the old cache file in place.
    text = doc.dump(2);
  } catch (const std::exception& e) {
    logging::Debugf(kArea, "Failed to marshal scan cache: {}", e.what());
    return;
  }
  if (auto st = atomic::WriteFile(paths::GetPaths().ScanCacheFile, text, 0644); !st) {
    logging::Debugf(kArea, "Failed to save scan cache: {}", st.error());
  }
}

Result<scanCacheEntry> loadScanCache() {
  const std::string& path = paths::GetPaths().ScanCacheFile;
  std::ifstream in(path);
  if (!in) return Failf("open {}: no such file or not readable", path);
  std::stringstream raw;
  raw << in.rdbuf();
  // With exceptions turned off, broken text gives a discarded document, which the next check turns
  // into an error.
  nlohmann::json doc = nlohmann::json::parse(raw.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("invalid scan cache");
  auto when = Time::ParseRFC3339(TextOf(doc, "timestamp"));
  if (!when) return Fail(Wrap("invalid scan cache", when.error()));
  scanCacheEntry entry;
  entry.Timestamp = *when;
  entry.Subnet = TextOf(doc, "subnet");
  if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
    for (const auto& d : *it) {
      // Entries that aren't objects are skipped and the rest of the list is kept; IsOnvif counts
      // as true only for a real boolean true.
      if (!d.is_object()) continue;
      auto onvif = d.find("IsOnvif");
      entry.Devices.push_back({TextOf(d, "IP"), TextOf(d, "MAC"), TextOf(d, "Vendor"), TextOf(d, "Hostname"),
                               onvif != d.end() && onvif->is_boolean() && onvif->get<bool>()});
    }
  }
  // A cache exactly as old as the limit still passes; anything older is an error, so the lookups
  // treat it like a missing file.
  if (Now().Sub(entry.Timestamp) > kScanCacheValidity) return Fail("cache expired");
  return entry;
}

CacheHit lookupDeviceFromCache(const std::string& ip) {
  auto cache = loadScanCache();
  if (!cache) return {};
  for (const auto& d : cache->Devices) {
    if (d.IP != ip) continue;
    std::string name = d.Hostname;
    if (name.empty()) {
      name = "device-" + d.IP;
      std::ranges::replace(name, '.', '-');
    }
    return {NormalisedName(name), d.Vendor, true};
  }
  return {};
}

CacheHit lookupIPFromCacheByName(const std::string& name) {
  auto cache = loadScanCache();
  if (!cache) return {};
  std::string wanted = name;
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& d : cache->Devices) {
    if (d.Hostname.empty() && !wanted.empty()) continue;
    // The cached host name is normalised before the comparison, so a device stored as "Front_Door"
    // is found by "front-door", the form lookupDeviceFromCache returns. The first match wins.
    if (NormalisedName(d.Hostname) == wanted) return {d.IP, d.Vendor, true};
  }
  return {};
}

// The ports to try come from the configured service definitions, so a change there changes what is
// probed.
std::string probeCommonPorts(const config::ConfigManager& config, const std::string& ip) {
  std::vector<int> ports;
  for (int64_t p : services::Ports(config.ServicePortDefs())) ports.push_back(static_cast<int>(p));
  return console::ScanPorts(ip, ports);
}

std::pair<std::string, std::string> getDefaultPortService(const config::ConfigManager& config,
                                                          const std::string& ports) {
  return services::DefaultPortService(ports, config.ServicePortDefs());
}


}  // namespace palvenor::agentrpc
