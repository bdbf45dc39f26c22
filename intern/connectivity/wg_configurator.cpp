/*
 * Brings a peer's connection state or a ready list of networks onto the WireGuard device as
 * allowed IPs and a keepalive. ApplyState has the peer plan worked out and hands it to ApplyPlan;
 * that and SetAllowedIPs both end in WriteAllowedIPs, which filters the networks and makes the
 * device write. AddRouteIPs reads the device first, writes the merged list through SetAllowedIPs,
 * and only after that succeeds turns to kernel routes. Device failures come back as a Status,
 * while networks that are left out and routes that cannot be added are only logged.
 */
#include "intern/connectivity/wg_configurator.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/config/manager.h"
#include "intern/hostnet/tunnel_nets.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/routes_host.h"
#include "intern/wireguard/peer_write.h"
#include "intern/wireguard/sync_plan.h"

namespace palvenor::connectivity {
namespace {

constexpr std::string_view kArea = "conn";

std::string WithHostLength(const std::string& ip) { return ip.find('/') == std::string::npos ? ip + "/32" : ip; }

}  // namespace

// Takes the list by value, so the caller's own list changes only if the result is assigned back to
// it.
std::vector<IPNet> AppendUniqueIPNet(std::vector<IPNet> list, const IPNet& net) {
  const std::string text = net.String();
  for (const auto& n : list) {
    if (n.String() == text) return list;
  }
  list.push_back(net);
  return list;
}

std::vector<std::string> getRouteIPsForPeer(const models::Peer& peer, const models::Config& cfg) {
  std::vector<std::string> out;
  if (!peer.NetworkGateway) return out;
  for (const models::Route* r : peerplan::GatewayRoutes(peer, cfg.Routes)) {
    // A route that has not been resolved yet counts as one with no addresses; it adds nothing but
    // still gets its trace line.
    const std::vector<std::string> ips = r->ResolvedIPs.value_or(std::vector<std::string>{});
    out.insert(out.end(), ips.begin(), ips.end());
    logging::Tracef(kArea, "{} - route {} IPs: [{}]", peer.Name, r->Dest, fmt::join(ips, " "));
  }
  return out;
}

WireGuardConfigurator::WireGuardConfigurator(config::ConfigManager* config)
    : config_(config), interfaceName_(paths::WgInterface()) {}

WireGuardConfigurator::WireGuardConfigurator(config::ConfigManager* config, std::string interface_name)
    : config_(config), interfaceName_(std::move(interface_name)) {}

// Without a manager this gives a default record rather than a null pointer, because callers
// dereference the result at once.
std::shared_ptr<const models::Config> WireGuardConfigurator::configSnapshot() const {
  return config_ != nullptr ? config_->Snapshot() : std::make_shared<const models::Config>();
}

Status WireGuardConfigurator::ApplyState(const models::Peer& peer, stores::ConnectionState state,
                                         const std::vector<std::string>& route_ips) {
  // The configured network only matters to a relay host that is not the
  // "Server" peer; no configuration copy for the others.
  std::string network;
  if (peer.RelayHost && peer.Name != peerplan::kServerName) network = configSnapshot()->Wireguard.Network;
  const peerplan::PeerPlan plan = peerplan::PlanPeer(peer, state, route_ips, network);
  return ApplyPlan(peer, plan);
}

Status WireGuardConfigurator::ApplyPlan(const models::Peer& peer, const peerplan::PeerPlan& plan) {
  // The count is taken before WriteAllowedIPs filters the list, so it can be higher than the
  // number of networks that reach the device.
  logging::Tracef(kArea, "{} - applying config: endpoint={}, allowedIPs={}", peer.Name, plan.endpoint,
                  plan.networks.size());
  return WriteAllowedIPs(peer.PublicKey, plan.networks, plan.keepalive);
}

Status WireGuardConfigurator::ApplyConfiguration(const models::Peer& peer, const std::vector<IPNet>& nets) {
  // The plan's endpoint can stay blank because ApplyPlan only logs it.
  return ApplyPlan(peer, peerplan::PlanOf("", nets));
}

Status WireGuardConfigurator::SetAllowedIPs(std::string_view public_key, const std::vector<IPNet>& nets) {
  // PlanOf is asked only for its keepalive, so the rule that ties keepalive to the list stays in
  // the peer plan.
  return WriteAllowedIPs(public_key, nets, peerplan::PlanOf("", nets).keepalive);
}

Status WireGuardConfigurator::WriteAllowedIPs(std::string_view public_key, const std::vector<IPNet>& nets,
                                              bool keepalive) {
  std::vector<IPNet> usable;
  std::vector<std::string> texts;
  usable.reserve(nets.size());
  texts.reserve(nets.size());
  size_t unparsable = 0;
  // Built at the first valid network and kept for the rest of the loop, so an empty list needs no
  // configuration snapshot and all networks are judged against the same underlay.
  std::shared_ptr<const hostnet::Underlay> underlay;
  for (const auto& n : nets) {
    if (!n.valid()) {
      ++unparsable;
      continue;
    }
    // Networks the tunnel must not carry are left out (warned once).
    if (!underlay) underlay = hostnet::ConfigUnderlay(*configSnapshot());
    if (!hostnet::AllowTunnelNet(n, *underlay, wireguard::KeyShort(public_key))) continue;
    usable.push_back(n);
    texts.push_back(n.String());
  }
  if (unparsable != 0) {
    logging::Debugf(kArea, "SetAllowedIPs {}: left out {} unparsable address(es)", wireguard::KeyShort(public_key),
                    unparsable);
  }
  // Runs even when no network is left: writing an empty list is how a Relayed or Dead peer loses
  // the allowed IPs it had.
  auto st = wireguard::Apply(interfaceName_, peerplan::NetworksWrite{.public_key = std::string(public_key),
                                                                    .networks = usable,
                                                                    .keepalive = keepalive});
  if (!st) {
    logging::Errorf(kArea, "SetAllowedIPs {} failed: {}", wireguard::KeyShort(public_key), st.error().text());
    return st;
  }
  logging::Tracef(kArea, "SetAllowedIPs {}: {}", wireguard::KeyShort(public_key), fmt::join(texts, ", "));
  return {};
}

Status WireGuardConfigurator::AddRouteIPs(const models::Peer& peer, const std::vector<std::string>& route_ips) {
  // SetAllowedIPs replaces the whole list, so the merge has to start from what the device holds
  // now; otherwise the peer would lose its tunnel address.
  auto live = wireguard::GetPeer(interfaceName_, peer.PublicKey);
  if (!live) return Fail(live.error());

  std::set<std::string> texts;
  for (const auto& n : live->allowed_ips) texts.insert(n.String());
  for (const auto& ip : route_ips) {
    if (!ip.empty()) texts.insert(WithHostLength(ip));
  }
  std::vector<IPNet> nets;
  nets.reserve(texts.size());
  for (const auto& t : texts) {
    IPNet n = ParseIPNet(t);
    if (n.valid()) nets.push_back(n);
  }
  // The device write comes before the routes, since a kernel route without a matching allowed IP
  // would send packets to an interface that has no peer for them.
  if (auto st = SetAllowedIPs(peer.PublicKey, nets); !st) return st;

  // No kernel route for what the write left out (warned there).
  const std::shared_ptr<const hostnet::Underlay> underlay = hostnet::ConfigUnderlay(*configSnapshot());
  // Walks the given addresses, not the merged list, so networks that were on the device already
  // get no route here unless the caller names them.
  for (const auto& ip : route_ips) {
    if (ip.empty()) continue;
    const std::string dest = WithHostLength(ip);
    // Applies the refusal rule again because the write does not report which networks it left out;
    // an empty refusal text means allowed.
    if (IPNet n = ParseIPNet(dest); !n.valid() || !hostnet::TunnelNetRefusal(n, *underlay).empty()) continue;
    if (hostnet::IPRouteExists(interfaceName_, dest)) continue;
    if (auto st = hostnet::IPRouteAdd(interfaceName_, dest); !st) {
      logging::Debugf(kArea, "{} - route {} on {}: {}", peer.Name, dest, interfaceName_, st.error().text());
    }
  }
  return {};
}

}  // namespace palvenor::connectivity
