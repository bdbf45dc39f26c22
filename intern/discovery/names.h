// Host names for devices found by a LAN scan: reverse DNS, then NetBIOS
// node status, then unicast mDNS; the first answer wins. Every device is
// looked up at once and the whole lookup is bounded to 3 s.
//
// Answers come from devices on the LAN and are untrusted: every reader here
// is bounded by the bytes received, follows name pointers only backwards
// (so they cannot loop), and keeps names to at most 255 bytes of printable
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/netaddr.h"

namespace palvenor::discovery {

// The longest name any method gives.
inline constexpr std::size_t kMaxNameLength = 255;

// Address text to host name, for the addresses that got a name in time.
std::map<std::string, std::string> ResolveHostnames(const std::vector<std::string>& addresses,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(3));

// Reverse DNS, then NetBIOS, then mDNS; empty text when none answers.
std::string resolveHostname(const std::string& address);

std::string queryReverseDNS(const std::string& address);
std::string queryNetBIOS(const std::string& address);
std::string queryMDNS(const std::string& address);

// The plausibility test for names from reverse DNS and NetBIOS.
bool isValidHostname(std::string_view name);

// The 50-byte NetBIOS node status request for the wildcard name.
std::vector<uint8_t> buildNetBIOSRequest();
// The first usable workstation name of a node status answer, lower case.
std::string parseNetBIOSResponse(std::span<const uint8_t> msg);

// A PTR question for name, as a unicast mDNS query.
std::vector<uint8_t> buildMDNSQuery(std::string_view name);
// The name in the data of the first answer, as read by readDNSName.
std::string parseMDNSResponse(std::span<const uint8_t> msg);
// The dotted name at offset, following compression pointers backwards.
std::string readDNSName(std::span<const uint8_t> msg, std::size_t offset);
// The reverse-lookup name of an IPv4 address ("10.1.168.192.in-addr.arpa").
std::string reverseName(const IPAddr& ip);
// Turns an mDNS answer name into a host name ("MyPhone.local." -> "myphone").
std::string mdnsHostname(std::string name);

}  // namespace palvenor::discovery
