/*
 * Finds the host's own addresses in two ways. GetAddressOutbound asks the kernel which local
 * address it would use towards a public one, while GetDefaultIP and GetDefaultNetwork take the
 * interface name from the `ip` output and look it up in the kernel's address list. Failures on
 * that second path are logged at debug level and come back as an invalid address or empty texts.
 */
#include "intern/netwk/hostaddr_subset.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/system/runner.h"

namespace palvenor::netwk {
namespace {

// IPv4 is converted to host byte order, IPv6 bytes are copied as they are; a null pointer or
// another address family gives an invalid address.
IPAddr FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    return IPAddr::V4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IPAddr::V6(b);
  }
  return {};
}

struct IfAddr {
  // The mask is invalid when the kernel reports none.
  IPAddr addr;
  IPAddr mask;
};

// The interface's addresses in the kernel's order; nullopt when the
// interface does not exist.
Result<std::optional<std::vector<IfAddr>>> InterfaceAddrs(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Wrap("getifaddrs", ErrnoError(errno)));
  bool found = false;
  std::vector<IfAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists an interface once per address, so the name can match several times.
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    // Set before the address check, so an interface without an IP address yields an empty list,
    // not nullopt.
    found = true;
    IPAddr a = FromSockaddr(it->ifa_addr);
    if (!a.valid()) continue;
    out.push_back({a, FromSockaddr(it->ifa_netmask)});
  }
  ::freeifaddrs(list);
  if (!found) return std::optional<std::vector<IfAddr>>();
  return std::optional<std::vector<IfAddr>>(std::move(out));
}

}  // namespace

IPAddr GetAddressOutbound() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  dst.sin_addr.s_addr = htonl(0x08080808);
  // On a UDP socket this only selects the route and binds the local address, which getsockname
  // then reads back.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return {};
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  return FromSockaddr(reinterpret_cast<sockaddr*>(&local));
}

Result<std::string> GetDefaultInterfaceName() {
  auto res = system::GetRunner().RunChecked({{"ip", "r", "show", "0.0.0.0/0"}, std::chrono::seconds(10)});
  if (!res) return Fail(Wrap("failed to run command", res.error()));
  std::istringstream in(res->out);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(std::move(w));
  // From "default via GATEWAY dev eth0" this returns "eth0". The first "dev" wins when there are
  // several default routes, and the bound keeps i + 1 valid even for empty output.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev") return f[i + 1];
  }
  return Fail("interface name not found in command output");
}

IPAddr GetDefaultIP() {
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf("netwk", "GetDefaultInterface GetDefaultInterfaceName error: {}", name.error().text());
    logging::Debug("netwk", "GetDefaultIP: no valid interface address found");
    return {};
  }
  auto addrs = InterfaceAddrs(*name);
  // The order matters: each test makes the next dereference valid.
  if (!addrs || !*addrs || (*addrs)->empty()) {
    if (!addrs) logging::Debugf("netwk", "ifc.Addrs() error: {}", addrs.error().text());
    if (addrs && !*addrs) logging::Debugf("netwk", "InterfaceByName error or nil interface: {}", *name);
    logging::Debug("netwk", "GetDefaultIP: no valid interface address found");
    return {};
  }
  for (const auto& a : **addrs) {
    if (a.addr.Is4()) return a.addr;
  }
  return (**addrs).front().addr;
}

std::pair<std::string, std::string> GetDefaultNetwork() {
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf("netwk", "GetDefaultNetwork: {}", name.error().text());
    return {};
  }
  auto addrs = InterfaceAddrs(*name);
  if (!addrs) {
    logging::Debugf("netwk", "GetDefaultNetwork: failed to get addresses: {}", addrs.error().text());
    return {};
  }
  if (!*addrs) {
    logging::Debugf("netwk", "GetDefaultNetwork: interface {} not found: {}", *name, "no such network interface");
    return {};
  }
  for (const auto& a : **addrs) {
    if (!a.addr.Is4()) continue;
    uint32_t mask = a.mask.Is4() ? a.mask.V4Uint() : 0;
    // A mask of 0xFFFFFF00 has 24 leading ones, and shifting those out leaves 0, so the length is
    // 24.
    int bits = std::countl_one(mask);
    // 0xFF00FF00 starts with 8 ones but leaves 0x00FF0000, so its length becomes 0. The test for
    // 32 comes first because shifting a 32-bit value by 32 is undefined.
    if (bits < 32 && (mask << bits) != 0) bits = 0;  // not a run of leading ones
    IPAddr net = IPAddr::V4(a.addr.V4Uint() & mask);
    return {net.String(), std::to_string(bits)};
  }
  logging::Debug("netwk", "GetDefaultNetwork: no IPv4 address found on default interface");
  return {};
}

}  // namespace palvenor::netwk
