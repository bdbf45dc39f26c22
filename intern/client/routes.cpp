#include "intern/client/routes.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/logging/logging.h"
#include "intern/rpc/value.h"

namespace palvenor::client {
namespace {

constexpr std::string_view kArea = "cli";

std::string Join(const std::vector<std::string>& l) { return fmt::format("{}", fmt::join(l, ", ")); }

// The record with its field names, as the debug line shows it.
std::string RoutesText(const models::Routes& r) {
  std::vector<std::string> routes;
  for (const auto& x : r.Routes.value_or(std::vector<models::Route>{})) {
    routes.push_back(fmt::format("{{Dest:{} Gateway:{} ResolvedIPs:[{}] ResolvedAt:{} Enabled:{} SystemRouteAdded:{} "
                                 "GatewayIP:{}}}",
                                 x.Dest, x.Gateway, fmt::join(x.ResolvedIPs.value_or(std::vector<std::string>{}), " "),
                                 x.ResolvedAt, x.Enabled, x.SystemRouteAdded, x.GatewayIP));
  }
  return fmt::format("{{Enabled:{} Gateway:{} Routes:[{}]}}", r.Enabled, r.Gateway, fmt::join(routes, " "));
}

Status CallStatus(const sharedinterface::CallResult& r) {
  if (r) return {};
  return Fail(*r.error);
}

}  // namespace

std::vector<std::string> GatewayList(const models::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& p : cfg.Wireguard.Peers.value_or(std::vector<models::Peer>{})) {
    if (p.NetworkGateway) out.push_back(p.NodeID);
  }
  return out;
}

bool GatewayMatches(std::string_view g, std::string_view n) {
  auto prefix = [](std::string_view whole, std::string_view part) {
    return whole.size() > part.size() && whole.starts_with(part) && whole[part.size()] == '.';
  };
  return n == g || prefix(n, g) || prefix(g, n);
}

models::Config RouteClient::Reloaded() {
  (void)config_.Load();
  return config_.GetConfigCopyClient();
}

Status RouteClient::CheckGateway(const std::vector<std::string>& gateways, const std::string& gateway) const {
  if (gateways.empty()) return Fail("no gateways available");
  for (const auto& n : gateways) {
    if (GatewayMatches(gateway, n)) return {};
  }
  return Failf("unknown gateway '{}' (available: {})", gateway, Join(gateways));
}

Status RouteClient::UpdateRoutesOnAgent(bool enabled, const std::string& gateway,
                                        const std::vector<models::Route>& routes) {
  models::Routes record{enabled, gateway, routes};
  logging::Debugf(kArea, "Updating routes on agent: {}", RoutesText(record));
  auto r = rpc_.ElevateCallAgent("Daemon.UpdateRoutes", {{"Routes", rpc::Value::Of(record)}});
  if (!r) {
    logging::Debugf(kArea, "Daemon.UpdateRoutes failed: {}", r.text());
    return CallStatus(r);
  }
  return {};
}

Status RouteClient::AddRoute(const std::string& dest, const std::string& gateway) {
  models::Config cfg = Reloaded();
  std::vector<std::string> gateways = GatewayList(cfg);
  std::string via = gateway;
  if (!via.empty()) {
    if (auto st = CheckGateway(gateways, via); !st) return st;
  } else {
    via = cfg.Routes.Gateway;
    if (via.empty() && !gateways.empty()) via = gateways.front();
    if (via.empty()) return Fail("no gateway available - use 'palvenor routes gateway <node>' to set one");
  }
  auto r = rpc_.ElevateCallAgent("Daemon.AddRoute", {{"Dest", dest}, {"Gateway", via}});
  if (!r) return Fail(Wrap("failed to add route", *r.error));
  out_ << fmt::format("Route set: {} via {}\n", dest, via);
  return {};
}

Status RouteClient::RemoveRoute(const std::string& dest) {
  auto r = rpc_.ElevateCallAgent("Daemon.RemoveRoute", {{"Dest", dest}});
  if (!r) return Fail(Wrap("failed to remove route", *r.error));
  out_ << fmt::format("Removed route: {}\n", dest);
  return {};
}

Status RouteClient::ClearRoutes() {
  if (auto st = UpdateRoutesOnAgent(false, "", {}); !st) return Fail(Wrap("failed to clear routes", st.error()));
  out_ << "Cleared all routes\n";
  return {};
}

void RouteClient::ShowRouteGateway() {
  models::Config cfg = Reloaded();
  if (!cfg.Routes.Gateway.empty()) {
    out_ << fmt::format("Gateway: {}\n", cfg.Routes.Gateway);
    return;
  }
  out_ << "Gateway: (none)\n";
  if (auto gateways = GatewayList(cfg); !gateways.empty()) out_ << fmt::format("Available: {}\n", Join(gateways));
}

void RouteClient::ListAvailableGateways() {
  auto gateways = GatewayList(Reloaded());
  if (gateways.empty()) {
    out_ << "Available: (none)\n";
  } else {
    out_ << fmt::format("Available: {}\n", Join(gateways));
  }
}

Status RouteClient::SetRouteGateway(const std::string& gateway) {
  models::Config cfg = Reloaded();
  if (!gateway.empty()) {
    if (auto st = CheckGateway(GatewayList(cfg), gateway); !st) return st;
  }
  // The change is made on the copy and sent; the process's own record is
  // not touched, so no lock of it is held across the call.
  cfg.Routes.Gateway = gateway;
  if (auto st = UpdateRoutesOnAgent(cfg.Routes.Enabled, gateway,
                                    cfg.Routes.Routes.value_or(std::vector<models::Route>{}));
      !st) {
    return Fail(Wrap("failed to set gateway", st.error()));
  }
  if (gateway.empty()) {
    out_ << "Cleared default gateway\n";
  } else {
    out_ << fmt::format("Set default gateway: {}\n", gateway);
  }
  return {};
}

void RouteClient::ListRoutes() {
  models::Config cfg = config_.GetConfigCopyClient();
  const auto& r = cfg.Routes;
  out_ << fmt::format("Routes feature: {}\n", r.Enabled ? "enabled" : "disabled");
  if (!r.Gateway.empty()) out_ << fmt::format("Network gateway: {}\n", r.Gateway);
  const auto routes = r.Routes.value_or(std::vector<models::Route>{});
  if (routes.empty()) {
    out_ << "No routes configured\n";
    return;
  }
  out_ << "\n" << fmt::format("{:<30} {:<20} {:<40} {:<8}\n", "Destination", "Gateway", "Resolved IPs", "Status");
  for (const auto& route : routes) {
    std::string gw = route.Gateway.empty() ? r.Gateway : route.Gateway;
    std::string status = route.Enabled ? "enabled" : "disabled";
    const auto ips = route.ResolvedIPs.value_or(std::vector<std::string>{});
    if (ips.empty()) {
      out_ << fmt::format("{:<30} {:<20} {:<40} {:<8}\n", route.Dest, gw, "(resolving...)", status);
      continue;
    }
    out_ << fmt::format("{:<30} {:<20} {:<40} {:<8}\n", route.Dest, gw, ips[0], status);
    for (size_t i = 1; i < ips.size(); ++i) out_ << fmt::format("{:<30} {:<20} {:<40}\n", "", "", ips[i]);
  }
}

Status RouteClient::EnableRoutes(bool on) {
  models::Config cfg = config_.GetConfigCopyClient();
  cfg.Routes.Enabled = on;
  if (!cfg.Routes.Routes) cfg.Routes.Routes.emplace();
  auto r = rpc_.ElevateCallAgent("Daemon.UpdateRoutes", {{"Routes", rpc::Value::Of(cfg.Routes)}});
  if (!r) return Fail(Wrap("failed to update routes", *r.error));
  out_ << (on ? "Routes enabled\n" : "Routes disabled\n");
  return {};
}

Status RouteClient::EnableRoute(const std::string& dest) {
  auto r = rpc_.ElevateCallAgent("Daemon.EnableRoute", {{"Dest", dest}});
  if (!r) return Fail(Wrap("failed to enable route", *r.error));
  out_ << (dest == "all" ? std::string("Enabled all routes\n") : fmt::format("Enabled route: {}\n", dest));
  return {};
}

Status RouteClient::DisableRoute(const std::string& dest) {
  auto r = rpc_.ElevateCallAgent("Daemon.DisableRoute", {{"Dest", dest}});
  if (!r) return Fail(Wrap("failed to disable route", *r.error));
  out_ << (dest == "all" ? std::string("Disabled all routes\n") : fmt::format("Disabled route: {}\n", dest));
  return {};
}

}  // namespace palvenor::client
