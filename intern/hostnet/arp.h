// The host's resolved neighbours from the kernel's ARP table, kept as one
// process-wide list so that devices remembered by hardware address can be
// found again after their address changes.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::hostnet {

struct ArpEntry {
  std::string ip;   // as the kernel prints it
  std::string mac;  // lower case, colon-separated

  friend bool operator==(const ArpEntry&, const ArpEntry&) = default;
};

// Parses the text of /proc/net/arp: lines of exactly six fields whose flags
// are not "0x0" give entries, in table order; the header and incomplete
// neighbours give nothing.
std::vector<ArpEntry> ParseArpTable(std::istream& in);

// The kernel's ARP table.
inline constexpr std::string_view kArpTablePath = "/proc/net/arp";

// Rereads the ARP table at table (the kernel's unless told) into the list;
// on failure the list stays as it was.
Status ArpCacheUpdate(std::string_view table = kArpTablePath);
// The address of the first entry with exactly this hardware address text
// (lower case), or empty text. An empty list is refreshed once first, from
// table.
std::string ArpGetIp(std::string_view mac, std::string_view table = kArpTablePath);
// The hardware address of the first entry with exactly this address text,
// or empty text. An empty list is refreshed once first, from table.
std::string ArpGetMAC(std::string_view ip, std::string_view table = kArpTablePath);
// A copy of the current list.
std::vector<ArpEntry> ArpEntries();

}  // namespace palvenor::hostnet
