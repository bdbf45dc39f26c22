// The host's addresses, default route and interfaces.
//
// Changes run the host's `ip` tool through the process runner; reads use a
// netlink dump of the interfaces' addresses (the hardware address and the
// loopback flag: the kernel's interface list) and, for the default route, a
// netlink dump of the main routing table. Callers pass interface names and addresses as
// text; everything is checked and printed canonically before it reaches a
// command (see hostargs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/hostnet/route_list.h"

namespace palvenor::hostnet {

// Adds an IPv4 address (bare = /32) to an interface. An address the
// interface already holds counts as success; any other failure is an error.
Status AddAddress(std::string_view iface, std::string_view addr);
// Removes an address (with its prefix length); never fails towards the
// caller, a failure is only reported on standard output.
void DeleteAddress(std::string_view iface, std::string_view addr);
// The interface's first IPv4 address, without its prefix length.
Result<std::string> GetAddress(std::string_view iface);
// The interface's addresses with their prefix lengths (host bits kept), in
// the kernel's order.
Result<std::vector<IPPrefix>> InterfaceAddrs(std::string_view iface);
// The broadcast address of an IPv4 prefix; "" for IPv6 or bad text.
std::string BroadcastAddr(std::string_view prefix);

// The local address the kernel would use to reach the internet (no packet
// is sent); the invalid address when there is no route.
IPAddr GetAddressOutbound();
// The host's name, "" when it cannot be read.
std::string GetHostname();

// The default-route readers below read the main table from routes (the
// kernel's when empty).

// The gateway of the default route, "" when there is none.
std::string GetDefaultGateway(const RouteLister& routes = {});
// True when the main table has a default route.
bool IsDefaultRoute(const RouteLister& routes = {});

// What WaitForNetwork looks at and how it pauses; an empty member is the
// real one (the kernel's routes, a one-second sleep).
struct NetworkWait {
  RouteLister routes;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Checks for a default route up to n+1 times, one second apart.
bool WaitForNetwork(int n, const NetworkWait& wait = {});
// The device of the default route.
Result<std::string> GetDefaultInterfaceName(const RouteLister& routes = {});

// The default interface: its name, hardware address and one address with
// its prefix length; an empty name means none was found.
struct DefaultInterface {
  std::string name;
  std::vector<uint8_t> hardware_addr;
  std::optional<IPPrefix> addr;
  // "a.b.c.d/n", or "" without an address.
  std::string AddrText() const { return addr ? addr->String() : std::string(); }
};
DefaultInterface GetDefaultInterface();
// The default interface's address; invalid when there is none.
IPAddr GetDefaultIP();
// The default interface's IPv4 network address and prefix length as texts;
// both empty when not found.
std::pair<std::string, std::string> GetDefaultNetwork();
// The first loopback interface; "lo" with an error when none has the flag,
// "" with an error when the list cannot be read.
std::pair<std::string, Status> GetLoopbackInterfaceName();

}  // namespace palvenor::hostnet
