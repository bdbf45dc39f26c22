/*
 * Builds allowed-IP lists in steps: DirectList makes the base list, and the two ensure functions
 * each take a list by value, append to its end and return it. Nothing is removed or reordered, so
 * the peer's own address stays in front. The ensure functions read the configuration snapshot, and
 * for gateways the stored peer state, at each call, so a later call can give a different list for
 * the same peer.
 */
#include "intern/connectivity/allowed_ips.h"

#include "intern/config/manager.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/stores/peer_state.h"

namespace palvenor::connectivity {

std::vector<hostnet::IPNet> DirectList(const models::Peer& peer) {
  std::vector<hostnet::IPNet> out;
  out.push_back(hostnet::ParseIPNet(peer.SecureIP + "/32"));
  if (peer.VirtualDevices) {
    for (const auto& v : *peer.VirtualDevices) {
      if (!v.SecureIP.empty()) out.push_back(hostnet::ParseIPNet(v.SecureIP + "/32"));
    }
  }
  return out;
}

std::vector<hostnet::IPNet> ensureRelaySubnet(const models::Peer& peer, std::vector<hostnet::IPNet> list,
                                              const Parts& parts) {
  if (!peer.RelayHost || parts.config == nullptr) return list;
  // Copied out, because the snapshot pointer is a temporary that is released at the end of this
  // statement.
  const std::string network = parts.config->Snapshot()->Wireguard.Network;
  if (network.empty()) return list;
  for (const auto& n : hostnet::ParseIPList(network)) list.push_back(n);
  return list;
}

std::vector<hostnet::IPNet> ensureGatewayRoutes(const models::Peer& peer, std::vector<hostnet::IPNet> list,
                                                const Parts& parts) {
  if (!peer.NetworkGateway || parts.config == nullptr) return list;
  stores::PeerStateManager* store = parts.peer_states;
  if (store == nullptr) return list;
  auto [state, found] = store->GetPeerState(peer.NodeID);
  if (!found) return list;
  if (state.ConnectMethod != stores::ConnectionState::Direct && state.ConnectMethod != stores::ConnectionState::Local)
    return list;
  for (const auto& ip : peerplan::getRouteIPsForGateway(peer, parts.config->Snapshot()->Routes)) {
    for (const auto& n : hostnet::ParseIPList(ip)) list.push_back(n);
  }
  return list;
}

}  // namespace palvenor::connectivity
