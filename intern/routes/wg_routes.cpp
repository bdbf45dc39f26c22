#include "intern/routes/wg_routes.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/routes_host.h"
#include "intern/hostnet/tunnel_nets.h"
#include "intern/routes/canon.h"
#include "intern/routes/sources.h"

namespace palvenor::routes {
namespace {

constexpr std::string_view kArea = "wireguard";

// The networks the configuration asks to route, in order, each once.
// Only networks the tunnel may carry are routed into it: a route for a
// loopback or link-local range, or over the configuration server's, the
// hub's or a peer's underlay address, would cut this node off.
struct Wanted {
  std::vector<IPPrefix> order;
  NetSet seen;
  const hostnet::Underlay* underlay = nullptr;

  void Add(std::string_view item, std::string_view owner) {
    auto net = CanonicalV4(item);
    if (!net) {
      logging::Debugf(kArea, "routes - ignoring invalid destination {:?}", std::string(item));
      return;
    }
    if (underlay != nullptr && !hostnet::AllowTunnelNet(*net, *underlay, owner)) return;
    if (seen.Insert(*net)) order.push_back(*net);
  }
};

// Adds the items of a peer's or hub's allowed-IP list; a default-route
// form would send all traffic into the tunnel and is never routed.
void AddAllowedIPs(Wanted& wanted, std::string_view list, std::string_view owner) {
  for (auto item : SplitItems(list)) {
    if (IsDefaultForm(item)) {
      std::puts("Skipping default route");
      std::fflush(stdout);
      continue;
    }
    wanted.Add(item, owner);
  }
}

// A network a route may stand for: refused ones are never kept, so a route
// an earlier pass made for one is deleted.
void Keep(NetSet& keep, const IPPrefix& net, const hostnet::Underlay& underlay) {
  if (hostnet::TunnelNetRefusal(net, underlay).empty()) keep.Insert(net);
}

void KeepItems(NetSet& keep, std::string_view list, const hostnet::Underlay& underlay) {
  for (auto item : SplitItems(list)) {
    if (auto net = CanonicalV4(item)) Keep(keep, *net, underlay);
  }
}

// The networks that justify an existing route, from a fresh snapshot.
NetSet BuildKeepSet(const Sources& src, const std::string& iface) {
  NetSet keep;
  const std::shared_ptr<const models::Config> record = src.config_snapshot();
  const models::Config& snap = *record;
  const auto& wg = snap.Wireguard;
  const std::shared_ptr<const hostnet::Underlay> held = hostnet::ConfigUnderlay(snap);
  const hostnet::Underlay& underlay = *held;
  if (!wg.Network.empty()) {
    if (auto net = CanonicalV4(wg.Network)) Keep(keep, *net, underlay);
  }
  if (auto addr = src.own_address(iface)) {
    if (auto net = CanonicalV4(*addr)) keep.Insert(*net);
  }
  if (std::string bcast = hostnet::BroadcastAddr(paths::TrimSpace(wg.Network)); !bcast.empty()) {
    if (auto net = CanonicalV4(bcast)) keep.Insert(*net);
  }
  if (wg.Servers) {
    for (const auto& hub : *wg.Servers) KeepItems(keep, hub.AllowedIPs, underlay);
  }
  if (auto dev = src.device_allowed_ips(iface)) {
    for (const auto& p : *dev) {
      if (p.addr().Is4()) Keep(keep, p.Masked(), underlay);
    }
  } else {
    logging::Tracef(kArea, "routes - failed to get WireGuard peers for route cleanup: {}", dev.error().text());
  }
  if (snap.Routes.Enabled && snap.Routes.Routes) {
    for (const auto& r : *snap.Routes.Routes) {
      if (!r.Enabled || !r.ResolvedIPs) continue;
      for (const auto& ip : *r.ResolvedIPs) {
        if (auto net = CanonicalV4(ip)) Keep(keep, *net, underlay);
      }
    }
  }
  return keep;
}

}  // namespace

void WGRoutesUpdate(const models::Config& cfg, const Sources& sources) {
  const auto& wg = cfg.Wireguard;
  if (!wg.Servers || wg.Servers->empty()) {
    logging::Debugf(kArea, "No WireGuard servers in config file yet");
    return;
  }
  const std::string iface = paths::WgInterface();
  Sources src = CompleteSources(sources);
  // cfg outlives this call: the step reads it in place, unowned.
  if (!src.config_snapshot) {
    src.config_snapshot = [&cfg] { return std::shared_ptr<const models::Config>(std::shared_ptr<void>(), &cfg); };
  }

  const std::shared_ptr<const hostnet::Underlay> held = hostnet::ConfigUnderlay(cfg);
  const hostnet::Underlay& underlay = *held;
  Wanted wanted{.underlay = &underlay};
  std::optional<IPPrefix> network;
  if (!wg.Network.empty()) {
    network = CanonicalV4(wg.Network);
    if (network && network->addr().V4Uint() == 0) network.reset();  // never route everything
    if (network && !hostnet::AllowTunnelNet(*network, underlay, "the mesh network")) network.reset();
    if (network) wanted.Add(network->String(), "the mesh network");
  }
  AddAllowedIPs(wanted, wg.Servers->front().AllowedIPs, wg.Servers->front().Name);
  if (wg.Peers) {
    for (const auto& peer : *wg.Peers) AddAllowedIPs(wanted, peer.AllowedIPs, peer.Name);
  }

  const NetSet keep = BuildKeepSet(src, iface);
  auto listed = src.list_routes(iface);
  if (!listed) {
    // Without the table nothing can be added or deleted safely: a missing
    // interface refuses every add, and deleting blind could drop routes
    // that are needed. The next pass repeats the work.
    logging::Debugf(kArea, "error getting routes: {}", listed.error().text());
    return;
  }
  logging::Debugf(kArea, "routes - {} - found {} routes on interface", iface, listed->size());

  auto protected_net = [&](const IPPrefix& net) { return keep.Contains(net) || (network && *network == net); };

  // A wanted route that nothing in the keep-set justifies would be added
  // and deleted again in the same pass (a relayed peer, whose traffic goes
  // through the relay host): it is simply not added.
  NetSet present;
  for (const auto& d : *listed) {
    if (auto net = CanonicalV4(d)) present.Insert(*net);
  }
  for (const auto& net : wanted.order) {
    if (present.Contains(net) || !protected_net(net)) continue;
    (void)hostnet::IPRouteAdd(iface, net.String());
  }

  for (const auto& d : *listed) {
    auto net = CanonicalV4(d);
    if (net && network && *net == *network) continue;
    if (IsDefaultForm(d)) {
      logging::Warnf(kArea, "routes - {} - skipping deletion of default route '{}'", iface, d);
      continue;
    }
    if (net && keep.Contains(*net)) continue;
    logging::Debugf(kArea, "routes - {} - deleting unneeded route {}", iface, d);
    (void)hostnet::IPRouteDelete(iface, net ? net->String() : d);
  }
}

}  // namespace palvenor::routes
