#include "intern/routes/sources.h"

#include <chrono>

#include "intern/common/hooks.h"
#include "intern/config/manager.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/routes_host.h"
#include "intern/wireguard/peer_cache.h"

namespace palvenor::routes {
namespace {

// How old the device write step's read of the device may be for the routes
// update to use it: that step runs just before, in the same pass.
constexpr std::chrono::milliseconds kSharedReadAge{2000};

// What the device holds now, not the cache: a route is only deleted on a
// live read. That is the device write step's read of this pass when no
// write of ours followed it, else a read of our own. A read only, so no
// device lock.
Result<std::vector<IPPrefix>> ReadDeviceAllowedIPs(const std::string& iface) {
  std::vector<IPPrefix> out;
  if (auto shared = wireguard::SharedDeviceRead(iface, kSharedReadAge)) {
    for (const auto& peer : shared->peers) out.insert(out.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
    return out;
  }
  auto peers = wireguard::GetIfcPeers(iface);
  if (!peers) return Fail(peers.error());
  for (const auto& peer : *peers) out.insert(out.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
  return out;
}

Sources Defaults() {
  return Sources{
      .device_allowed_ips = ReadDeviceAllowedIPs,
      .list_routes = [](const std::string& iface) { return hostnet::IPRoutesByIface(iface); },
      .own_address = [](const std::string& iface) { return hostnet::GetAddress(iface); },
  };
}

}  // namespace

Sources CompleteSources(Sources sources) {
  Sources d = Defaults();
  FillUnsetHooks(sources, d, &Sources::device_allowed_ips, &Sources::list_routes,
                 &Sources::own_address);
  return sources;
}

}  // namespace palvenor::routes
