/*
 * Brings one gateway peer's WireGuard allowed IPs and the tunnel interface's kernel routes into
 * line with a route change. The allowed IPs are worked out afresh from cfg, so cfg must already
 * hold the change, while added and removed steer the kernel routes alone. Control runs from the
 * peer look-up through the device write to the kernel routes and the IPv6 blocks, and an error in
 * the first two ends it there.
 */
#include "intern/connectivity/route_change.h"

#include "intern/connectivity/wg_configurator.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/routes_host.h"
#include "intern/peerplan/device_write.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/routes/ipv6_stopgap.h"
#include "intern/wireguard/peer_write.h"

namespace palvenor::connectivity {

Status ApplyRouteChange(const models::Config& cfg, std::string_view gateway, const std::vector<std::string>& added,
                        const std::vector<std::string>& removed) {
  const models::Peer* peer = peerplan::FindGatewayPeer(cfg, gateway);
  if (peer == nullptr) return Failf("gateway peer not found: {}", gateway);
  if (!peer->NetworkGateway) {
    if (!added.empty()) return Failf("peer {} is not a NetworkGateway", peer->Name);
    logging::Infof("routes", "cleaning up routes via {} (no longer a gateway)", peer->Name);
  }

  const std::string iface = paths::WgInterface();
  const std::vector<IPNet> nets = peerplan::GatewayNetworks(cfg, *peer);
  if (auto st = wireguard::Apply(iface, peerplan::WriteNetworks(peer->PublicKey, nets)); !st) {
    return Fail(Wrap("failed to update WireGuard AllowedIPs", st.error()));
  }

  for (const auto& ip : removed) {
    // Skipped texts still count in the closing log line, which takes its numbers from the sizes of
    // the lists.
    if (ip.empty()) continue;
    (void)hostnet::IPRouteDelete(iface, ip);
    logging::Tracef("conn", "Removed system route: {} dev {}", ip, iface);
  }
  // Additions come after removals, so an address in both lists is deleted and then added again.
  for (const auto& ip : added) {
    if (ip.empty() || hostnet::IPRouteExists(iface, ip)) continue;
    if (auto st = hostnet::IPRouteAdd(iface, ip); !st) {
      logging::Warnf("conn", "Failed to add system route {}: {}", ip, st.error().text());
      continue;
    }
    logging::Tracef("conn", "Added system route: {} dev {}", ip, iface);
  }
  logging::Infof("routes", "Applied route changes for gateway {}: +{}/-{} IPs", peer->Name, added.size(),
                 removed.size());
  routes::UpdateIPv6Blocks(cfg);
  return {};
}

}  // namespace palvenor::connectivity
