#include "intern/routes/sources.h"

#include "intern/common/hooks.h"
#include "intern/config/manager.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/routes_host.h"
#include "intern/wireguard/peer_cache.h"

namespace palvenor::routes {
namespace {

// A live read of the device (not the cache): a route is only deleted on
// what the device holds now. A read only, so no device lock.
Result<std::vector<IPPrefix>> ReadDeviceAllowedIPs(const std::string& iface) {
  auto peers = wireguard::GetIfcPeers(iface);
  if (!peers) return Fail(peers.error());
  std::vector<IPPrefix> out;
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
