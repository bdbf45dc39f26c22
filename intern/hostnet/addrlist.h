// Address lists and loose address texts.
//
// Configuration texts hold addresses in several loose forms: comma-separated
// lists of addresses and prefixes, route destinations that may be an
// address, a prefix, a URL or a host name, and a configuration server that
// may be a bare name or a URL. These helpers turn them into networks and
// prefix texts and classify addresses. They depend on nothing of the daemon,
// so the desktop program compiles them too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"

namespace palvenor::hostnet {

// A network: an address already masked to its network address and a length.
using IPNet = IPPrefix;

// Comma-separated items, trimmed, empty items skipped, a bare address taken
// as /32; items that do not parse are dropped. Input order and duplicates
// are kept. Never fails.
std::vector<IPNet> ParseIPList(std::string_view text);
// One prefix text as a (masked) network.
Result<IPNet> ParseCIDRtoIPNet(std::string_view text);
// One network from a prefix text (masked: 10.20.0.7/24 gives 10.20.0.0/24)
// or a bare address (IPv4 as /32, IPv6 as /128); the empty (invalid) network
// for anything else, a host name included.
IPNet ParseIPNet(std::string_view text);
// "[10.0.0.5/32, 10.8.0.0/16]"; "[]" for an empty list.
std::string FormatIPNets(const std::vector<IPNet>& nets);

// True for an address or a prefix, IPv4 or IPv6.
bool IsIPOrCIDR(std::string_view text);
// True for an IPv4 address (or its IPv4-mapped form) in 10/8, 172.16/12 or
// 192.168/16.
bool IsRFC1918(std::string_view text);
// True for loopback and unspecified addresses and for addresses of this
// host's interfaces.
bool IsLocalIP(std::string_view text);
// One address of one interface.
struct IfaceAddr {
  uint32_t index = 0;  // the interface's index
  IPPrefix prefix;     // the address with its prefix length, host bits kept
  // An IPv4 address's label: the interface's name, or an alias of it
  // ("eth0:1"); empty for IPv6.
  std::string label;
};
// Every address of every interface, of one family (AF_INET, AF_INET6) or
// both (AF_UNSPEC), in the kernel's order: one netlink address dump. The
// interfaces' link records and statistics are not read, which makes it far
// cheaper than getifaddrs. An interface's local address stands for it where
// the kernel keeps a peer address too (point-to-point links).
Result<std::vector<IfaceAddr>> ListIfaceAddrs(int family);

// True when both are IPv4 addresses in the same private range.
bool SameRFC1918Class(std::string_view a, std::string_view b);

// A route destination (address, prefix, URL or host name) as prefix texts:
// a prefix as given, an IPv4 address as /32, an IPv6 address as nothing,
// and a host name as its IPv4 addresses (/32 each, resolved within 3 s).
Result<std::vector<std::string>> NameToSubnets32(std::string_view dest);
// The host part of a route destination: the host name of a URL (an
// absolute URL or an absolute path), else the destination as given.
std::string RouteDestHost(std::string_view dest);

// The domain under which a bare configuration-server name lives.
const std::string& CentralDomain();
// A configuration-server value as a URL: a text without "http://" or
// "https://" is a server name under CentralDomain().
Result<std::string> NormalizeConfigServer(std::string_view text);

}  // namespace palvenor::hostnet
