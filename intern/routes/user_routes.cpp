/*
 * Checks and edits the user route list inside a configuration record and keeps the resolved
 * addresses of its named destinations current. AddRoute checks before it writes a route:
 * destination text, gateway peer, resolution, coverage of all traffic, then shared addresses. The
 * peer matching in findPeer decides both which gateways are accepted and which routes later count
 * as orphaned. RefreshUserRoutes combines the parts for a live record: it resolves names between a
 * shared and an exclusive lock, then runs cleanup and refresh with those answers.
 */
#include "intern/routes/user_routes.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/ranges.h>

#include "intern/common/clock.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/routes/canon.h"

namespace palvenor::routes {
namespace {

constexpr std::string_view kArea = "routes";

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because this std::equal overload takes no end for b. The casts are
  // needed as std::tolower is undefined for negative char values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "[a b c]", a list as the log lines show it.
std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// "all" and every form of the default route: a gateway route for them
// would send all traffic through one peer.
bool MeansAllTraffic(std::string_view dest) {
  // The exact spellings are tested first; trimming and lowering then catch forms such as " ALL ".
  return dest == "all" || dest == "0.0.0.0/0" || Lower(paths::TrimSpace(dest)) == "all" || IsDefaultForm(dest);
}

// Creates the optional list on first use, so callers can hold a plain reference to it.
std::vector<models::Route>& RouteList(models::Config& cfg) {
  if (!cfg.Routes.Routes) cfg.Routes.Routes.emplace();
  return *cfg.Routes.Routes;
}

}  // namespace

// Peers are tried in list order and each is tested on all its fields before the next, so an
// earlier peer's name beats a later peer's node id. The result points into cfg and is valid only
// while the peer list stays unchanged.
const models::Peer* findPeer(const models::Config& cfg, std::string_view name) {
  if (!cfg.Wireguard.Peers) return nullptr;
  const std::string lower = Lower(name);
  for (const auto& peer : *cfg.Wireguard.Peers) {
    if (EqualFold(peer.PrivateDNS, name) || EqualFold(peer.NodeID, name)) return &peer;
    if (!peer.PrivateDNS.empty()) {
      std::string_view label = peer.PrivateDNS;
      // Without a dot, find gives npos and the whole name is the label. "alpha.mesh.internal"
      // gives "alpha", so "alpha.mesh" matches neither the label nor the full name.
      label = label.substr(0, label.find('.'));
      if (Lower(label) == lower) return &peer;
    }
    if (EqualFold(peer.Name, name)) return &peer;
  }
  return nullptr;
}

Result<std::vector<std::string>> resolveDest(std::string_view dest, const Resolver& resolve) {
  if (resolve) return resolve(dest);
  return hostnet::NameToSubnets32(dest);
}

// The order of a decides which shared entry is reported; without a match *shared stays untouched,
// and shared may be null.
bool subnetsOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b, std::string* shared) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) {
      if (shared != nullptr) *shared = x;
      return true;
    }
  }
  return false;
}

// Order is ignored, so a name server that rotates its answers causes no change. Two empty lists
// are equal.
bool equalIPLists(const std::vector<std::string>& old, const std::vector<std::string>& fresh) {
  if (old.size() != fresh.size()) return false;
  return std::all_of(fresh.begin(), fresh.end(),
                     [&](const std::string& ip) { return std::find(old.begin(), old.end(), ip) != old.end(); });
}

Status AddRoute(models::Config& cfg, std::string_view dest, std::string_view gateway, const Resolver& resolve) {
  if (dest.empty()) return Fail("destination cannot be empty");
  if (MeansAllTraffic(dest)) {
    return Fail("routing all traffic is not supported - specify individual subnets or domains");
  }
  std::string gw(gateway);
  if (gw.empty()) gw = cfg.Routes.Gateway;
  if (gw.empty()) return Fail("no default gateway set - use 'palvenor route gateway <node>' first");
  const models::Peer* peer = findPeer(cfg, gw);
  if (peer == nullptr) return Failf("gateway '{}' not found in peer list", gw);
  if (!peer->NetworkGateway) return Failf("peer '{}' is not configured as a network gateway", gw);
  // The route stores the node id, whichever form of the name the caller typed.
  const std::string node_id = peer->NodeID;

  auto ips = resolveDest(dest, resolve);
  if (!ips) return Failf("failed to resolve destination '{}': {}", std::string(dest), ips.error().text());
  // A resolver may answer anything; a network that stands for every
  // destination is refused like "all".
  // So is a set of routes that covers everything together (0.0.0.0/1 with
  // 128.0.0.0/1): the new route's networks with those of the others.
  auto& list = RouteList(cfg);
  // The destination text joins its resolved networks, and a route with the same destination is
  // left out since it is about to be replaced.
  std::vector<std::string> all = *ips;
  all.emplace_back(dest);
  for (const auto& r : list) {
    if (r.Dest == dest) continue;
    all.push_back(r.Dest);
    for (const auto& ip : r.ResolvedIPs.value_or(std::vector<std::string>{})) all.push_back(ip);
  }
  if (RoutesEverything(all)) {
    return Fail("routing all traffic is not supported - specify individual subnets or domains");
  }

  for (const auto& r : list) {
    if (r.Dest == dest || !r.ResolvedIPs) continue;
    std::string shared;
    if (subnetsOverlap(*ips, *r.ResolvedIPs, &shared)) {
      return Failf("route {} overlaps with existing route {}", shared, shared);
    }
  }

  models::Route route;
  route.Dest = std::string(dest);
  route.Gateway = node_id;
  route.ResolvedIPs = *ips;
  route.ResolvedAt = Now().Unix();
  route.Enabled = true;
  // A replacement starts over: it inherits neither the installed flag nor the gateway address of
  // the route it displaces.
  route.SystemRouteAdded = false;
  route.GatewayIP.clear();

  // Assigning in place keeps the route's position in the list.
  auto same = std::find_if(list.begin(), list.end(), [&](const models::Route& r) { return r.Dest == dest; });
  if (same != list.end()) {
    *same = std::move(route);
    logging::Infof(kArea, "Replaced route: {} via {}", std::string(dest), node_id);
  } else {
    list.push_back(std::move(route));
    logging::Infof(kArea, "Added route: {} via {} ({} IPs)", std::string(dest), node_id, ips->size());
  }

  cfg.Routes.Enabled = true;
  // The first route added without a default gateway sets it; later additions leave it alone.
  if (cfg.Routes.Gateway.empty()) {
    cfg.Routes.Gateway = node_id;
    logging::Debugf(kArea, "Set default gateway to {}", node_id);
  }
  return {};
}

Status RemoveRoute(models::Config& cfg, std::string_view dest) {
  auto& list = RouteList(cfg);
  auto removed = std::erase_if(list, [&](const models::Route& r) { return r.Dest == dest; });
  if (removed == 0) return Failf("route for '{}' not found", std::string(dest));
  // The default gateway survives the last removal here, whereas CleanupOrphanedRoutes clears it.
  if (list.empty()) cfg.Routes.Enabled = false;
  logging::Infof(kArea, "Removed route: {}", std::string(dest));
  return {};
}

bool HasOrphanedRoutes(const models::Config& cfg) {
  if (!cfg.Routes.Enabled || !cfg.Routes.Routes) return false;
  return std::any_of(cfg.Routes.Routes->begin(), cfg.Routes.Routes->end(), [&](const models::Route& r) {
    // A route without its own gateway depends on the default one. This rule has to match the one
    // in CleanupOrphanedRoutes, since RefreshUserRoutes decides by it whether cleanup is needed.
    const std::string& gw = r.Gateway.empty() ? cfg.Routes.Gateway : r.Gateway;
    return !gw.empty() && findPeer(cfg, gw) == nullptr;
  });
}

std::vector<std::string> CleanupOrphanedRoutes(models::Config& cfg) {
  std::vector<std::string> removed;
  if (!cfg.Routes.Enabled || !cfg.Routes.Routes || cfg.Routes.Routes->empty()) return removed;
  auto& list = *cfg.Routes.Routes;
  std::vector<models::Route> kept;
  kept.reserve(list.size());
  for (auto& r : list) {
    const std::string gw = r.Gateway.empty() ? cfg.Routes.Gateway : r.Gateway;
    if (!gw.empty() && findPeer(cfg, gw) == nullptr) {
      removed.push_back(fmt::format("{} (gateway: {})", r.Dest, gw));
    } else {
      // Kept routes are moved out, so the list holds moved-from entries until kept is assigned
      // back below.
      kept.push_back(std::move(r));
    }
  }
  list = std::move(kept);
  if (!removed.empty()) {
    logging::Debugf(kArea, "Removed {} orphaned routes: {}", removed.size(), ListText(removed));
    if (list.empty()) {
      cfg.Routes.Enabled = false;
      cfg.Routes.Gateway.clear();
    }
  }
  return removed;
}

void RefreshUserRoutes(config::ConfigManager& mgr, const Resolver& resolve) {
  bool orphaned = false;
  // The named destinations with the addresses the record holds for them.
  std::map<std::string, std::vector<std::string>> named;
  {
    std::shared_lock lock(mgr.Mutex());
    const models::Config& live = std::as_const(mgr).Instance();
    if (!live.Routes.Enabled || !live.Routes.Routes) return;
    orphaned = HasOrphanedRoutes(live);
    for (const auto& r : *live.Routes.Routes) {
      if (hostnet::IsIPOrCIDR(r.Dest)) continue;
      // Copies are taken because the record may change once the lock is gone; a repeated
      // destination is looked up once.
      named.try_emplace(r.Dest, r.ResolvedIPs.value_or(std::vector<std::string>{}));
    }
  }
  std::map<std::string, Result<std::vector<std::string>>> answers;
  bool changed = false;
  for (const auto& [dest, old] : named) {
    auto ips = resolveDest(dest, resolve);
    if (ips && !equalIPLists(old, *ips)) changed = true;
    answers.emplace(dest, std::move(ips));
  }
  if (!orphaned && !changed) {
    // RefreshRoutes does not run on this path, so failed look-ups are logged here; on the other
    // path it logs them itself.
    for (const auto& [dest, ips] : answers) {
      if (!ips) logging::Warnf(kArea, "Failed to refresh route {}: {}", dest, ips.error().text());
    }
    return;
  }
  {
    std::unique_lock lock(mgr.Mutex());
    auto& live = mgr.Instance();
    // Orphans are determined again under the write lock, as peers and routes may have changed
    // since the shared read. Cleanup goes first so that no dropped route is refreshed.
    CleanupOrphanedRoutes(live);
    // The answers just looked up; a destination added meanwhile is looked
    // up as before.
    RefreshRoutes(live, [&](std::string_view dest) -> Result<std::vector<std::string>> {
      auto it = answers.find(std::string(dest));
      if (it != answers.end()) return it->second;
      return resolveDest(dest, resolve);
    });
  }
  // Called after the scope above has released the write lock.
  mgr.SyncInstanceCopy();
}

void RefreshRoutes(models::Config& cfg, const Resolver& resolve) {
  if (!cfg.Routes.Enabled || !cfg.Routes.Routes) return;
  for (auto& r : *cfg.Routes.Routes) {
    if (hostnet::IsIPOrCIDR(r.Dest)) continue;
    auto ips = resolveDest(r.Dest, resolve);
    if (!ips) {
      logging::Warnf(kArea, "Failed to refresh route {}: {}", r.Dest, ips.error().text());
      continue;
    }
    const std::vector<std::string> old = r.ResolvedIPs.value_or(std::vector<std::string>{});
    // ResolvedAt therefore tells when the addresses last changed, not when they were last checked.
    if (equalIPLists(old, *ips)) continue;
    logging::Tracef(kArea, "Route {} IPs changed: {} -> {}", r.Dest, ListText(old), ListText(*ips));
    r.ResolvedIPs = *ips;
    r.ResolvedAt = Now().Unix();
  }
}

}  // namespace palvenor::routes
