/*
 * Works out what one write to a WireGuard peer carries: a network list with a keepalive flag, or
 * an endpoint with the keepalive as text. The list functions gather networks through AppendEach,
 * so a network that arrives from two sources keeps its first position. Their results have the type
 * that WriteNetworks and WriteNetworksSilent take, and those two differ only in the keepalive.
 */
#include "intern/peerplan/device_write.h"

#include <algorithm>

#include "intern/hostnet/tunnel_nets.h"

namespace palvenor::peerplan {
namespace {

// Appends the networks of extra not yet in list (compared by text form).
void AppendEach(std::vector<IPNet>& list, const std::vector<IPNet>& extra) {
  // list grows during the loop, so repeats within extra are dropped too. extra must not be list
  // itself, as push_back could invalidate the iteration.
  for (const auto& n : extra) {
    const std::string text = n.String();
    if (std::none_of(list.begin(), list.end(), [&](const IPNet& x) { return x.String() == text; })) list.push_back(n);
  }
}

}  // namespace

NetworksWrite WriteNetworks(std::string_view public_key, std::vector<IPNet> networks) {
  // Taken before the move below, after which networks no longer tells whether there were any.
  const bool keepalive = !networks.empty();
  return {.public_key = std::string(public_key), .networks = std::move(networks), .keepalive = keepalive};
}

NetworksWrite WriteNetworksSilent(std::string_view public_key, std::vector<IPNet> networks) {
  return {.public_key = std::string(public_key), .networks = std::move(networks), .keepalive = false};
}

NetworksWrite WritePlan(std::string_view public_key, const PeerPlan& plan) {
  return {.public_key = std::string(public_key), .networks = plan.networks, .keepalive = plan.keepalive};
}

EndpointWrite WriteEndpoint(const models::Peer& peer, std::string endpoint) {
  return {.public_key = peer.PublicKey, .endpoint = std::move(endpoint), .keepalive = peer.PersistentKeepalive};
}

std::vector<IPNet> GatewayNetworks(const models::Config& cfg, const models::Peer& peer) {
  std::vector<IPNet> nets;
  AppendEach(nets, hostnet::ParseIPList(peer.SecureIP));
  for (const auto& ip : RouteIPsAsWritten(peer, cfg.Routes)) AppendEach(nets, hostnet::ParseIPList(ip));
  if (peer.RelayHost) AppendEach(nets, hostnet::ParseIPList(cfg.Wireguard.Network));
  return nets;
}

std::vector<IPNet> RelayHostNetworks(const models::Config& cfg, const models::Peer& relay, bool active) {
  std::vector<IPNet> nets;
  AppendEach(nets, hostnet::ParseIPList(active ? relay.SecureIP + "," + cfg.Wireguard.Network : relay.SecureIP));
  for (const auto& ip : RouteIPsAsWritten(relay, cfg.Routes)) AppendEach(nets, hostnet::ParseIPList(ip));
  return hostnet::FilterTunnelNets(nets, *hostnet::ConfigUnderlay(cfg), relay.Name);
}

std::vector<IPNet> RerouteNetworks(const std::vector<IPNet>& current, const std::vector<std::string>& all_route_addrs,
                                   const models::Peer& peer, const models::Routes& routes) {
  const std::vector<std::string> mine = RouteIPsAsWritten(peer, routes);
  auto listed = [](const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  std::vector<IPNet> next;
  for (const auto& n : current) {
    const std::string text = n.String();
    // A route address this gateway no longer carries leaves it.
    if (listed(all_route_addrs, text) && !listed(mine, text)) continue;
    AppendEach(next, {n});
  }
  for (const auto& a : mine) AppendEach(next, hostnet::ParseIPList(a));
  return next;
}

}  // namespace palvenor::peerplan
