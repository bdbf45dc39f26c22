// The route methods: replace, add, remove, enable, disable and read the
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// user routes. Each change is stored under the configuration write lock;
// a follow-up task then applies it to WireGuard and the kernel routes on a
// copy of the configuration, so that it takes effect before the next sync
// pass (which refreshes both anyway). Task failures are only logged.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "intern/agent/agent_parts.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/connectivity/route_change.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/peerplan/device_write.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/routes/canon.h"
#include "intern/routes/user_routes.h"
#include "intern/routes/wg_routes.h"
#include "intern/wireguard/peer_write.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::agentrpc {

using agent::AgentRouteSources;

namespace {

constexpr std::string_view kArea = "daemon";

// Runs the function on a detached thread that nobody waits for or gets a result from. The function
// must therefore own what it uses: references to the arguments or to locals of the calling method
// would dangle. An exception that leaves it would end the process.
void StartTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Creates the list when the configuration has none, so callers can loop and search without a
// check. The reference points into the configuration passed in; for the live one it may be used
// only while the write lock is held.
std::vector<models::Route>& RouteList(models::Config& c) {
  if (!c.Routes.Routes) c.Routes.Routes.emplace();
  return *c.Routes.Routes;
}

std::string EffectiveGateway(const models::Config& c, const models::Route& r) {
  return peerplan::EffectiveGateway(c.Routes, r);
}

// A route that is not resolved yet gives an empty list, which the callers take as nothing to add
// or remove.
std::vector<std::string> Resolved(const models::Route& r) {
  return r.ResolvedIPs.value_or(std::vector<std::string>{});
}

// For the follow-up tasks, which do not hold the configuration lock; code that holds it uses
// SaveWhileLocked. The result is dropped, so a failed save does not stop a task.
void SaveLive(config::ConfigManager& mgr) { (void)mgr.Save(); }

// The Routes argument: a typed record, or any plain value whose JSON form
// decodes into one.
Result<models::Routes> RoutesArg(const rpc::Map& args) {
  const rpc::Value* v = rpc::Find(args, "Routes");
  if (v == nullptr) return Fail("missing Routes in args");
  // The typed record is tried first and copied out, which spares the trip through JSON. Other
  // values are written as JSON text and parsed again; a value that can't be converted, parsed or
  // decoded ends in an error, so the caller never gets a half-filled record.
  if (const auto* typed = v->As<models::Routes>()) return *typed;
  auto plain = PlainJson(*v);
  if (!plain) return Fail(Wrap("error marshaling routes data", plain.error()));
  models::Routes out;
  try {
    if (auto st = jsonfields::FromJson(jsonfields::Json::parse(plain->dump()), out); !st) {
      return Fail(Wrap("error unmarshaling routes", st.error()));
    }
  } catch (const std::exception& e) {
    return Failf("error unmarshaling routes: {}", e.what());
  }
  return out;
}

// Recomputes every gateway peer's allowed IPs from the route settings of a
// fresh copy, then the kernel routes.
void RecomputeGatewayAllowedIPs(const std::shared_ptr<config::ConfigManager>& config) {
  config::ConfigManager& mgr = *config;
  logging::Debugf(kArea, "routes - updating AllowedIPs for route changes");
  models::Config cfg = mgr.GetConfigCopy();
  const std::string iface = paths::WgInterface();
  // Gathers the resolved addresses of all routes, whatever their gateway and whether or not they
  // are enabled. Each gateway peer below is worked out against this same list together with the
  // route settings.
  std::vector<std::string> route_addrs;
  for (const auto& r : cfg.Routes.Routes.value_or(std::vector<models::Route>{})) {
    for (const auto& a : Resolved(r)) route_addrs.push_back(a);
  }
  if (cfg.Wireguard.Peers) {
    for (const auto& peer : *cfg.Wireguard.Peers) {
      if (!peer.NetworkGateway) continue;
      std::vector<IPPrefix> current;
      // The device's present allowed IPs are the starting point, so networks that did not come
      // from routes are carried into the calculation. If the peer can't be read, its own secure
      // address is the starting point instead.
      if (auto live = wireguard::GetPeer(iface, peer.PublicKey)) {
        current = live->allowed_ips;
        logging::Debugf(kArea, "routes - preserving {} existing IPs for {}", current.size(), peer.Name);
      } else {
        current = hostnet::ParseIPList(peer.SecureIP);
        logging::Debugf(kArea, "routes - could not read current IPs for {}, starting fresh: {}", peer.Name,
                        live.error());
      }
      std::vector<IPPrefix> next = peerplan::RerouteNetworks(current, route_addrs, peer, cfg.Routes);
      (void)wireguard::Apply(iface, peerplan::WriteNetworks(peer.PublicKey, std::move(next)));
    }
  }
  // Kernel routes come after the peers' allowed IPs. WireGuard drops packets for which no peer has
  // a matching allowed IP, so a kernel route that came first could send traffic into the tunnel
  // too early.
  routes::WGRoutesUpdate(cfg, AgentRouteSources(config));
  // Saves the manager's own configuration; the local copy is not handed over, so nothing written
  // to that copy would be stored.
  SaveLive(mgr);
  logging::Infof(kArea, "routes - route changes applied");
}

}  // namespace

namespace methods {

Status UpdateRoutes(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  auto wanted = RoutesArg(args);
  if (!wanted) return Fail(wanted.error());
  // Routes that together cover everything (0.0.0.0/1 with 128.0.0.0/1)
  // are refused like one route for all traffic.
  std::vector<std::string> all;
  // Destinations and resolved addresses go into one list because halves of the address space may
  // come from different routes. All checks run before the lock is taken, so a refused request
  // leaves the stored routes as they were.
  for (const auto& r : wanted->Routes.value_or(std::vector<models::Route>{})) {
    all.push_back(r.Dest);
    for (const auto& a : Resolved(r)) all.push_back(a);
  }
  if (routes::RoutesEverything(all)) {
    return Fail("routing all traffic is not supported - specify individual subnets or domains");
  }
  std::vector<models::Route> kept;
  // The loop runs over a copy of the list, so moving a route out of it does not disturb the
  // request; the list is put back in one step after the last check has passed.
  for (auto& r : wanted->Routes.value_or(std::vector<models::Route>{})) {
    // A route stays whether or not its destination is resolved yet: the
    // sync pass resolves it later, and dropping it would lose the user's
    // route. Resolved addresses that stand for all traffic are refused.
    for (const auto& a : Resolved(r)) {
      if (a == "0.0.0.0/0" || routes::IsDefaultForm(a)) {
        return Fail("routing all traffic is not supported - specify individual subnets or domains");
      }
    }
    kept.push_back(std::move(r));
  }
  wanted->Routes = std::move(kept);
  auto& mgr = agent.config();
  {
    // The reload has to come before the assignment, since reloading afterwards could put the old
    // routes back over the new ones. The lock covers load, change and save, so no other holder of
    // it can slip a change in between.
    std::unique_lock lock(mgr.Mutex());
    (void)mgr.LoadWhileLocked();
    // Replaces the whole routes section, not just the list: settings the caller left out are not
    // merged from the old section.
    mgr.Instance().Routes = *wanted;
    (void)mgr.SaveWhileLocked();
  }
  // Started after the lock is released. The task shares ownership of the configuration manager and
  // takes its own copy of the settings. A successful reply does not mean that WireGuard or the
  // kernel has been updated yet.
  StartTask([config = agent.stores().config] { RecomputeGatewayAllowedIPs(config); });
  return {};
}

Status AddRoute(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  const std::string* dest = TextArg(args, "Dest");
  if (dest == nullptr) return Fail("missing or invalid Dest");
  const std::string* gateway = TextArg(args, "Gateway");
  if (gateway == nullptr) return Fail("missing or invalid Gateway");
  std::string previous;
  auto& mgr = agent.config();
  {
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    for (const auto& r : c.Routes.Routes.value_or(std::vector<models::Route>{})) {
      if (r.Dest == *dest) {
        // Must be read before the route is changed, as it is the only record of which gateway
        // carried this destination. It stays empty for a new destination.
        previous = EffectiveGateway(c, r);
        break;
      }
    }
    // The routes code changes nothing on failure; a copy keeps it that way
    // even if it did.
    models::Config work = c;
    if (auto st = routes::AddRoute(work, *dest, *gateway); !st) return st;
    // Only the routes section is taken over from the working copy, so nothing else that was
    // changed in it reaches the live configuration. On an error the return above leaves the live
    // settings untouched.
    c.Routes = work.Routes;
    (void)mgr.SaveWhileLocked();
  }
  // Destination and gateway are captured as values because the pointers lead into the request's
  // arguments, which may be gone when the thread runs.
  StartTask([config = agent.stores().config, dest = *dest, gateway = *gateway, previous] {
    config::ConfigManager& mgr = *config;
    logging::Debugf(kArea, "Route set - applying changes for {} via {}", dest, gateway);
    models::Config cfg = mgr.GetConfigCopy();
    std::string now_gateway;
    std::vector<std::string> added;
    // Looks the route up again, as another call may have changed it since the lock was released.
    // If it has been removed, the new gateway stays empty and only the previous one is updated.
    for (const auto& r : cfg.Routes.Routes.value_or(std::vector<models::Route>{})) {
      if (r.Dest == dest) {
        now_gateway = r.Gateway;
        added = Resolved(r);
        break;
      }
    }
    if (!previous.empty() && previous != now_gateway) {
      logging::Debugf(kArea, "Route gateway changed from {} to {} - updating both gateways", previous, now_gateway);
      if (auto st = connectivity::ApplyRouteChange(cfg, previous, {}, {}); !st) {
        logging::Errorf(kArea, "Failed to update old gateway {}: {}", previous, st.error());
      }
    }
    if (!now_gateway.empty()) {
      if (auto st = connectivity::ApplyRouteChange(cfg, now_gateway, added, {}); !st) {
        logging::Errorf(kArea, "Failed to update new gateway {}: {}", now_gateway, st.error());
      }
    }
    SaveLive(mgr);
  });
  return {};
}

Status RemoveRoute(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  const std::string* dest = TextArg(args, "Dest");
  if (dest == nullptr) return Fail("missing or invalid Dest");
  std::string gateway;
  std::vector<std::string> removed;
  auto& mgr = agent.config();
  {
    std::unique_lock lock(mgr.Mutex());
    models::Config& c = mgr.Instance();
    for (const auto& r : c.Routes.Routes.value_or(std::vector<models::Route>{})) {
      if (r.Dest == *dest) {
        // Gateway and addresses are noted while the route still exists; after the removal below
        // they could no longer be looked up.
        gateway = EffectiveGateway(c, r);
        removed = Resolved(r);
        break;
      }
    }
    models::Config work = c;
    if (auto st = routes::RemoveRoute(work, *dest); !st) return st;
    c.Routes = work.Routes;
    (void)mgr.SaveWhileLocked();
  }
  // Without a gateway or resolved addresses there is nothing to take off a peer, so the stored
  // removal is the whole job.
  if (!gateway.empty() && !removed.empty()) {
    StartTask([config = agent.stores().config, gateway, removed] {
      config::ConfigManager& mgr = *config;
      logging::Debugf(kArea, "Route removed - applying changes for gateway {}", gateway);
      if (auto st = connectivity::ApplyRouteChange(mgr.GetConfigCopy(), gateway, {}, removed); !st) {
        logging::Errorf(kArea, "Failed to apply route removal: {}", st.error());
        // Unlike the task in AddRoute, this one stops without saving when the change can't be
        // applied.
        return;
      }
      SaveLive(mgr);
    });
  }
  return {};
}

}  // namespace methods

namespace {

// Shared body of EnableRoute and DisableRoute. The lock is held until the function returns because
// the list and the iterator point into the live configuration; the tasks get copies and do not use
// those references.
Status SwitchRoute(agent::Agent& agent, const rpc::Map& args, bool enable) {
  config::ConfigManager& mgr = agent.config();
  const std::string* dest = TextArg(args, "Dest");
  if (dest == nullptr) return Fail("missing or invalid Dest");
  const std::string_view word = enable ? "enable" : "disable";
  std::unique_lock lock(mgr.Mutex());
  models::Config& c = mgr.Instance();
  // The word "all" is reserved and matched exactly; it switches each route in the list and
  // succeeds even when the list is empty.
  if (*dest == "all") {
    for (auto& r : RouteList(c)) r.Enabled = enable;
    (void)mgr.SaveWhileLocked();
    StartTask([config = agent.stores().config, enable, word = std::string(word)] {
      config::ConfigManager& mgr = *config;
      models::Config cfg = mgr.GetConfigCopy();
      std::set<std::string> handled;
      for (const auto& r : cfg.Routes.Routes.value_or(std::vector<models::Route>{})) {
        std::string gw = EffectiveGateway(cfg, r);
        if (gw.empty() || !handled.insert(gw).second) continue;
        auto addrs = Resolved(r);
        auto st = enable ? connectivity::ApplyRouteChange(cfg, gw, addrs, {}) : connectivity::ApplyRouteChange(cfg, gw, {}, addrs);
        if (!st) logging::Errorf(kArea, "Failed to apply route {} for gateway {}: {}", word, gw, st.error());
      }
      SaveLive(mgr);
    });
    return {};
  }
  auto& list = RouteList(c);
  // Compares the destination as text and takes the first match, so the caller has to spell it as
  // it is stored. An unknown destination returns an error before anything is saved.
  auto it = std::ranges::find_if(list, [&](const models::Route& r) { return r.Dest == *dest; });
  if (it == list.end()) return Failf("route for '{}' not found", *dest);
  it->Enabled = enable;
  (void)mgr.SaveWhileLocked();
  std::string gw = EffectiveGateway(c, *it);
  std::vector<std::string> addrs = Resolved(*it);
  // A route without a gateway or resolved addresses is still switched and saved; there is just
  // nothing to apply to a peer yet.
  if (!gw.empty() && !addrs.empty()) {
    StartTask([config = agent.stores().config, enable, gw, addrs, word = std::string(word)] {
      config::ConfigManager& mgr = *config;
      logging::Debugf(kArea, "Route {}d - applying changes for gateway {}", word, gw);
      models::Config cfg = mgr.GetConfigCopy();
      auto st = enable ? connectivity::ApplyRouteChange(cfg, gw, addrs, {}) : connectivity::ApplyRouteChange(cfg, gw, {}, addrs);
      if (!st) {
        logging::Errorf(kArea, "Failed to apply route {}: {}", word, st.error());
        return;
      }
      SaveLive(mgr);
    });
  }
  return {};
}

}  // namespace

namespace methods {

Status EnableRoute(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  return SwitchRoute(agent, args, true);
}

Status DisableRoute(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map&) {
  return SwitchRoute(agent, args, false);
}

Status GetRoutes(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Routes copy;
  {
    auto& mgr = agent.config();
    // A shared lock lets other readers in but keeps writers out, so the copy can't mix old and new
    // routes. The reply is built after the lock is released.
    std::shared_lock lock(mgr.Mutex());
    copy = mgr.Instance().Routes;
  }
  reply["Routes"] = rpc::Value::Of(std::move(copy));
  return {};
}

}  // namespace methods

}  // namespace palvenor::agentrpc
