/*
 * Changes the agent's route settings and prints them for the command line. Single routes are
 * changed by calls that name a destination, while the on/off switch, the default gateway and
 * clearing send a whole route record. The cfg passed in is never updated, so it must be read again
 * to show a change. Success lines are printed only after the daemon accepts, and failures come
 * back as a Status with nothing printed. The show and list functions read cfg alone and call
 * nobody.
 */
#include "intern/client/routes.h"

#include <ostream>

#include "intern/client/methods.h"
#include "intern/logging/logging.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::client {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Checks a named gateway against the gateway peers.
Status CheckGateway(const models::Config& cfg, std::string_view name) {
  // Only validates: the matching ID is not handed back, so callers send the name as typed. With a
  // peer "gw1.lan", the name "gw1" passes and "gw1" is what the daemon receives.
  auto gateways = GatewayPeers(cfg);
  if (gateways.empty()) return Fail("no gateways available");
  for (const auto& id : gateways) {
    if (GatewayMatches(name, id)) return {};
  }
  return Failf("unknown gateway '{}' (available: {})", name, Join(gateways));
}

// Returns a copy, and treats an absent list as an empty one.
std::vector<models::Route> RoutesOf(const models::Config& cfg) { return cfg.Routes.Routes.value_or(std::vector<models::Route>{}); }

}  // namespace

// Keeps the order of the peer list, which matters because AddRoute falls back to the first entry.
std::vector<std::string> GatewayPeers(const models::Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Wireguard.Peers) return out;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (p.NetworkGateway) out.push_back(p.NodeID);
  }
  return out;
}

// Accepts equal names, or one that is the other cut off at a dot, in either direction. "gw1"
// matches "gw1.lan" and the reverse, but "gw" does not, since the next character is "1". The size
// tests come first so that the index stays inside the string.
bool GatewayMatches(std::string_view name, std::string_view node_id) {
  if (name == node_id) return true;
  if (node_id.size() > name.size() && node_id.starts_with(name) && node_id[name.size()] == '.') return true;
  return name.size() > node_id.size() && name.starts_with(node_id) && name[node_id.size()] == '.';
}

// Sends the full record, so a caller that wants to keep a setting must pass its current value.
Status UpdateRoutesOnAgent(ClientInterface& rpc, bool enabled, const std::string& gateway,
                           const std::vector<models::Route>& routes) {
  models::Routes record{.Enabled = enabled, .Gateway = gateway, .Routes = routes};
  logging::Debugf("cli", "Updating routes on agent: {}", jsonfields::ToJson(record).dump());
  auto r = client::Call(rpc, client::Method::UpdateRoutes, {{"Routes", rpc::Value::Of(record)}});
  if (!r) {
    logging::Debugf("cli", "Daemon.UpdateRoutes failed: {}", r.text());
    return r.status();
  }
  return {};
}

Status AddRoute(ClientInterface& rpc, const models::Config& cfg, std::string_view dest, std::string_view gateway_in,
                std::ostream& out) {
  std::string gateway(gateway_in);
  // The gateway is the named one, else the configured default, else the first gateway peer. Only a
  // named one is checked against the peers. With no name, no default and peers "a" and "b", the
  // route goes via "a".
  if (!gateway.empty()) {
    if (auto st = CheckGateway(cfg, gateway); !st) return st;
  } else if (!cfg.Routes.Gateway.empty()) {
    gateway = cfg.Routes.Gateway;
  } else if (auto gateways = GatewayPeers(cfg); !gateways.empty()) {
    gateway = gateways.front();
  } else {
    return Fail("no gateway available - use 'palvenor routes gateway <node>' to set one");
  }
  auto r = client::Call(rpc, client::Method::AddRoute, {{"Dest", std::string(dest)}, {"Gateway", gateway}});
  if (!r) return Failf("failed to add route: {}", r.text());
  out << "Route set: " << dest << " via " << gateway << "\n";
  return {};
}

Status RemoveRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out) {
  auto r = client::Call(rpc, client::Method::RemoveRoute, {{"Dest", std::string(dest)}});
  if (!r) return Failf("failed to remove route: {}", r.text());
  out << "Removed route: " << dest << "\n";
  return {};
}

Status ClearRoutes(ClientInterface& rpc, std::ostream& out) {
  // This also switches the feature off and empties the default gateway, not just the list.
  if (auto st = UpdateRoutesOnAgent(rpc, false, "", {}); !st) return Failf("failed to clear routes: {}", st.error().text());
  out << "Cleared all routes\n";
  return {};
}

Status EnableRoutes(ClientInterface& rpc, const models::Config& cfg, bool on, std::ostream& out) {
  // Starts from a copy, so the gateway and routes are sent back unchanged beside the new flag.
  models::Routes record = cfg.Routes;
  record.Enabled = on;
  // An absent list is sent as an empty one.
  if (!record.Routes) record.Routes.emplace();
  auto r = client::Call(rpc, client::Method::UpdateRoutes, {{"Routes", rpc::Value::Of(record)}});
  if (!r) return Failf("failed to update routes: {}", r.text());
  out << (on ? "Routes enabled\n" : "Routes disabled\n");
  return {};
}

Status EnableRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out) {
  auto r = client::Call(rpc, client::Method::EnableRoute, {{"Dest", std::string(dest)}});
  if (!r) return Failf("failed to enable route: {}", r.text());
  // "all" goes to the daemon like any destination; only the printed line differs here.
  if (dest == "all") {
    out << "Enabled all routes\n";
  } else {
    out << "Enabled route: " << dest << "\n";
  }
  return {};
}

Status DisableRoute(ClientInterface& rpc, std::string_view dest, std::ostream& out) {
  auto r = client::Call(rpc, client::Method::DisableRoute, {{"Dest", std::string(dest)}});
  if (!r) return Failf("failed to disable route: {}", r.text());
  if (dest == "all") {
    out << "Disabled all routes\n";
  } else {
    out << "Disabled route: " << dest << "\n";
  }
  return {};
}

Status SetRouteGateway(ClientInterface& rpc, const models::Config& cfg, std::string_view gateway, std::ostream& out) {
  // An empty name skips the check because it means clearing the default.
  if (!gateway.empty()) {
    if (auto st = CheckGateway(cfg, gateway); !st) return st;
  }
  // The switch and route list are taken from cfg and sent back whole, so cfg should be current: an
  // outdated copy would send outdated routes.
  if (auto st = UpdateRoutesOnAgent(rpc, cfg.Routes.Enabled, std::string(gateway), RoutesOf(cfg)); !st) {
    return Failf("failed to set gateway: {}", st.error().text());
  }
  if (gateway.empty()) {
    out << "Cleared default gateway\n";
  } else {
    out << "Set default gateway: " << gateway << "\n";
  }
  return {};
}

void ShowRouteGateway(const models::Config& cfg, std::ostream& out) {
  if (!cfg.Routes.Gateway.empty()) {
    out << "Gateway: " << cfg.Routes.Gateway << "\n";
    return;
  }
  out << "Gateway: (none)\n";
  // Candidates are offered only while no default is set.
  if (auto gateways = GatewayPeers(cfg); !gateways.empty()) out << "Available: " << Join(gateways) << "\n";
}

void ListAvailableGateways(const models::Config& cfg, std::ostream& out) {
  auto gateways = GatewayPeers(cfg);
  out << "Available: " << (gateways.empty() ? std::string("(none)") : Join(gateways)) << "\n";
}

void ListRoutes(const models::Config& cfg, std::ostream& out) {
  out << "Routes feature: " << (cfg.Routes.Enabled ? "enabled" : "disabled") << "\n";
  if (!cfg.Routes.Gateway.empty()) out << "Network gateway: " << cfg.Routes.Gateway << "\n";
  auto routes = RoutesOf(cfg);
  if (routes.empty()) {
    out << "No routes configured\n";
    return;
  }
  // The widths must match those of the rows below. They pad but do not cut, so a longer value
  // pushes the later columns right.
  out << "\n" << fmt::format("{:<30} {:<20} {:<40} {:<8}\n", "Destination", "Gateway", "Resolved IPs", "Status");
  for (const auto& r : routes) {
    const std::vector<std::string> ips = r.ResolvedIPs.value_or(std::vector<std::string>{});
    // A route without its own gateway shows the default one. An absent or empty address list shows
    // as still resolving.
    out << fmt::format("{:<30} {:<20} {:<40} {:<8}\n", r.Dest, r.Gateway.empty() ? cfg.Routes.Gateway : r.Gateway,
                       ips.empty() ? std::string("(resolving...)") : ips.front(), r.Enabled ? "enabled" : "disabled");
    // Further addresses get a line each, so three addresses take three lines. The two blank cells
    // and their spaces fill 30+1+20+1 = 52 characters, which puts each address under its column.
    for (size_t i = 1; i < ips.size(); ++i) out << fmt::format("{:<30} {:<20} {:<40}\n", "", "", ips[i]);
  }
}

}  // namespace palvenor::client
