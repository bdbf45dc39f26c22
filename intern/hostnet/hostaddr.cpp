/*
 * Reads and changes the host's addressing: changes go through the ip tool, while reads ask the
 * kernel for addresses and for the main routing table. The default-interface functions build on
 * each other: the first default route with a device names the interface, whose addresses then give
 * the default IP or network. Functions that return a plain value turn a failure into an empty or
 * invalid one, so callers must test for that. Nothing is cached, so two calls may see different
 * networks.
 */
#include "intern/hostnet/hostaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/hostargs.h"
#include "intern/hostnet/route_list.h"

namespace palvenor::hostnet {
namespace {

constexpr std::string_view kArea = "netwk";

// IF_NAMESIZE counts the closing zero, so a name of that length cannot belong to an interface and
// is refused before the lookup.
Status InterfaceExists(std::string_view iface) {
  std::string name(iface);
  if (name.empty() || name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0) {
    return Failf("route ip+net: no such network interface {:?}", name);
  }
  return {};
}

std::vector<uint8_t> HardwareAddr(std::string_view iface) {
  std::vector<uint8_t> hw;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return hw;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET || iface != ifa->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // The reported length is capped at the size of sll_addr, so the copy cannot run past the
    // array.
    hw.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr)));
    break;
  }
  freeifaddrs(list);
  return hw;
}

}  // namespace

// Can be repeated: an address that is already there counts as success, recognised by the tool's
// output text. A name or address without a canonical form never reaches the tool.
Status AddAddress(std::string_view iface, std::string_view addr) {
  auto name = CanonicalIfaceName(iface);
  if (!name) return Fail(name.error());
  auto canon = CanonicalIfaceAddr(addr);
  if (!canon) return Fail(canon.error());
  auto run = RunTool({"ip", "-4", "addr", "add", "dev", *name, *canon});
  if (run.error) {
    logging::Debugf(kArea, "wireguard - address - {} added", *canon);
    return {};
  }
  std::string out = paths::TrimSpace(run.result.combined());
  // Older tools print the kernel's "File exists", newer ones its extended
  // message.
  if (out.find("File exists") != std::string::npos || out.find("Address already assigned") != std::string::npos) {
    logging::Debugf(kArea, "wireguard - address - {} already available", *canon);
    return {};
  }
  return Fail(Wrap(fmt::format("add address {} to {} ({})", *canon, *name, out), run.error.error()));
}

// Failures are printed to standard output and not returned, so the caller cannot tell from this
// call whether the address was removed.
void DeleteAddress(std::string_view iface, std::string_view addr) {
  auto name = CanonicalIfaceName(iface);
  auto canon = name ? CanonicalIfaceAddr(addr) : Result<std::string>(Fail(name.error()));
  if (!canon) {
    fmt::print("IPAddressDelete failed {}\n", canon.error().text());
    return;
  }
  auto run = RunTool({"ip", "-4", "addr", "del", "dev", *name, *canon});
  if (!run.error) {
    fmt::print("IPAddressDelete failed {}\n", run.error.error().text());
    std::string out = run.result.combined();
    if (!out.empty()) fmt::print("{} {}\n", out, out.size());
  }
}

Result<std::vector<IPPrefix>> InterfaceAddrs(std::string_view iface) {
  // The address dump names interfaces by their index.
  const std::string name(iface);
  // Zero is never a valid interface index, so it stands for a name that is empty, too long or
  // unknown.
  const unsigned index = name.empty() || name.size() >= IF_NAMESIZE ? 0 : if_nametoindex(name.c_str());
  if (index == 0) return Failf("route ip+net: no such network interface {:?}", name);
  auto all = ListIfaceAddrs(AF_UNSPEC);
  if (!all) return Fail(Wrap("route ip+net", all.error()));
  std::vector<IPPrefix> out;
  for (const auto& a : *all) {
    // An alias's addresses ("eth0:1") are listed under the alias, not under
    // the interface.
    if (a.index == index && (a.label.empty() || a.label == name)) out.push_back(a.prefix);
  }
  return out;
}

Result<std::string> GetAddress(std::string_view iface) {
  auto addrs = InterfaceAddrs(iface);
  if (!addrs) return Fail(addrs.error());
  for (const auto& p : *addrs) {
    IPAddr ip = p.addr().Unmap();
    if (ip.Is4()) return ip.String();
  }
  return Failf("interface {} has no ip address", std::string(iface));
}

std::string BroadcastAddr(std::string_view prefix) {
  auto p = IPPrefix::Parse(prefix);
  if (!p || !p->addr().Is4()) return "";
  uint32_t mask = p->bits() == 0 ? 0 : ~uint32_t{0} << (32 - p->bits());
  return IPAddr::V4((p->addr().V4Uint() & mask) | ~mask).String();
}

IPAddr GetAddressOutbound() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  IPAddr out;
  // Connecting a datagram socket sends nothing; it makes the kernel choose a route and with it the
  // source address, which getsockname then reads. Without a route it fails and the result stays
  // invalid.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      out = IPAddr::V4(ntohl(local.sin_addr.s_addr));
    }
  }
  close(fd);
  return out;
}

std::string GetHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

namespace {

// The main table's IPv4 default routes in listing order; none when the
// table cannot be read (the failure is logged).
std::vector<KernelRoute> MainDefaultRoutes(const RouteLister& lister) {
  auto routes = ListMainRoutes(AF_INET, lister);
  if (!routes) {
    logging::Errorf(kArea, "{}", routes.error().text());
    return {};
  }
  std::vector<KernelRoute> out;
  for (auto& r : *routes) {
    if (r.IsDefault()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Only the first default route is asked: if it has no gateway the answer is empty, even when a
// later one has.
std::string GetDefaultGateway(const RouteLister& routes) {
  auto defaults = MainDefaultRoutes(routes);
  if (defaults.empty() || !defaults.front().gateway) return "";
  return defaults.front().gateway->String();
}

bool IsDefaultRoute(const RouteLister& routes) { return !MainDefaultRoutes(routes).empty(); }

// Checks n + 1 times and sleeps one second after each failed check, the last included: with n = 2
// and no route it returns false after about three seconds. A negative n checks nothing and gives
// false.
bool WaitForNetwork(int n, const NetworkWait& wait) {
  logging::Debugf(kArea, "Waiting for network");
  for (int i = 0; i <= n; ++i) {
    if (IsDefaultRoute(wait.routes)) {
      logging::Debugf(kArea, "Network is running");
      return true;
    }
    logging::Debugf(kArea, "Waiting for network to start");
    if (wait.sleep) {
      wait.sleep(std::chrono::seconds(1));
    } else {
      SleepFor(std::chrono::seconds(1));
    }
  }
  logging::Debugf(kArea, "Network failed to start");
  return false;
}

// Reads the table directly, as MainDefaultRoutes would turn a failed read into an empty list; here
// the caller gets it as an error distinct from a missing route.
Result<std::string> GetDefaultInterfaceName(const RouteLister& lister) {
  auto routes = ListMainRoutes(AF_INET, lister);
  if (!routes) return Fail(Wrap("failed to run command", routes.error()));
  for (const auto& r : *routes) {
    if (r.IsDefault() && !r.dev.empty()) return r.dev;
  }
  return Fail("interface name not found in command output");
}

// The record is filled step by step and returned as far as it got: a name without an address means
// that reading the addresses failed or found none.
DefaultInterface GetDefaultInterface() {
  DefaultInterface rec;
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf(kArea, "GetDefaultInterface GetDefaultInterfaceName error: {}", name.error().text());
    return rec;
  }
  if (auto ok = InterfaceExists(*name); !ok) {
    logging::Debugf(kArea, "InterfaceByName error or nil interface: {}", ok.error().text());
    return rec;
  }
  rec.name = *name;
  rec.hardware_addr = HardwareAddr(*name);
  auto addrs = InterfaceAddrs(*name);
  if (!addrs) {
    logging::Debugf(kArea, "ifc.Addrs() error: {}", addrs.error().text());
    return rec;
  }
  for (const auto& p : *addrs) {
    if (p.addr().Is4()) {
      rec.addr = p;
      return rec;
    }
  }
  // With no IPv4 address the first one listed stands in, so GetDefaultIP can return an IPv6
  // address.
  if (!addrs->empty()) rec.addr = addrs->front();
  return rec;
}

IPAddr GetDefaultIP() {
  auto rec = GetDefaultInterface();
  if (!rec.addr) {
    logging::Debugf(kArea, "GetDefaultIP: no valid interface address found");
    return {};
  }
  return rec.addr->addr();
}

// Takes IPv4 addresses only and has no fallback to another family; every failure gives a pair of
// empty texts.
std::pair<std::string, std::string> GetDefaultNetwork() {
  auto name = GetDefaultInterfaceName();
  if (!name) {
    logging::Debugf(kArea, "GetDefaultNetwork: {}", name.error().text());
    return {};
  }
  if (auto ok = InterfaceExists(*name); !ok) {
    logging::Debugf(kArea, "GetDefaultNetwork: interface {} not found: {}", *name, ok.error().text());
    return {};
  }
  auto addrs = InterfaceAddrs(*name);
  if (!addrs) {
    logging::Debugf(kArea, "GetDefaultNetwork: failed to get addresses: {}", addrs.error().text());
    return {};
  }
  for (const auto& p : *addrs) {
    if (!p.addr().Is4()) continue;
    return {p.Masked().addr().String(), std::to_string(p.bits())};
  }
  logging::Debugf(kArea, "GetDefaultNetwork: no IPv4 address found on default interface");
  return {};
}

std::pair<std::string, Status> GetLoopbackInterfaceName() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"", Fail("no loopback interface found")};
  std::string name;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) {
      name = ifa->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  // The usual name comes along with the failure, so a caller may go on with it; a failed listing
  // above gives no name.
  if (name.empty()) return {"lo", Fail("no loopback interface found")};
  return {name, {}};
}

}  // namespace palvenor::hostnet
