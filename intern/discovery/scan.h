// The LAN scan: lists the hosts of one local network so that a user can pick
// devices to publish. It provokes the kernel into resolving the hosts'
// hardware addresses (a short TCP connect to every address), reads the ARP
// table, marks ONVIF cameras, and names each host and its hardware vendor.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/hostnet/arp.h"

namespace palvenor::discovery {

struct DiscoveredDevice {
  std::string IP;
  std::string MAC;
  std::string Vendor;
  std::string Hostname;
  bool IsOnvif = false;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

struct ScanResult {
  std::vector<DiscoveredDevice> Devices;  // sorted by address
  std::string Subnet;                     // "a.b.c.d/n"
};

// {"ip","mac","vendor","hostname","isOnvif"}
void to_json(nlohmann::json& j, const DiscoveredDevice& d);
// {"Devices","Subnet"}
void to_json(nlohmann::json& j, const ScanResult& r);

// The whole scan of subnet ("a.b.c.d/n"), or of the host's default network
// when subnet is empty. The probing part is bounded to 12 s.
Result<ScanResult> ScanLAN(std::string_view subnet);

// The addresses the sweep probes: ascending from the network address,
// without those whose last byte is 0 or 255, at most 254.
std::vector<IPAddr> sweepAddresses(const IPPrefix& network);

// The devices of the rows: the first row of each address, not own_ip, with
// a hardware address other than empty or all zeros, inside network.
std::vector<DiscoveredDevice> devicesFromRows(const std::vector<hostnet::ArpEntry>& rows, const IPPrefix& network,
                                              std::string_view own_ip);

// Sorts by address: numerically when both parse, else as texts.
void sortDevices(std::vector<DiscoveredDevice>& devices);

}  // namespace palvenor::discovery
