/*
 * Turns the resolved addresses of enabled user routes into kernel routes via their gateway peer,
 * and at clean-up deletes those of disabled routes. Both passes bring an address to one form with
 * ItemOf and then ask Present whether the interface has it, so an existing route is not added
 * again and a missing one is not deleted. Present is built at the first address that needs it, so
 * a call with nothing to check lists nothing. A missing gateway or a failed add is logged and
 * skipped without stopping the rest.
 */
#include "intern/routes/relay_routes.h"

#include <algorithm>
#include <optional>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/routes_host.h"
#include "intern/routes/canon.h"
#include "intern/routes/sources.h"

namespace palvenor::routes {
namespace {

constexpr std::string_view kArea = "routes";

// The size check comes first because std::equal reads b for the whole length of a. The casts
// matter because std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The routes on the interface, listed once; when the listing fails each
// question falls back to asking `ip` about the one destination.
class Present {
 public:
  // Lists with list_routes, or with the real listing when it is unset.
  Present(const std::string& iface, const Sources& sources) : iface_(iface) {
    auto listed = sources.list_routes ? sources.list_routes(iface) : CompleteSources({}).list_routes(iface);
    if (listed) {
      // A successful but empty listing still creates the set, so it means "no routes" and does not
      // trigger the fallback.
      set_.emplace();
      for (const auto& d : *listed) {
        if (auto net = CanonicalV4(d)) set_->Insert(*net);
      }
    }
  }
  // With a set, an item without a net counts as absent: an update then tries to add its text, and
  // a clean-up leaves it alone.
  bool Has(const std::optional<IPPrefix>& net, const std::string& text) const {
    if (!set_) return hostnet::IPRouteExists(iface_, text);
    return net && set_->Contains(*net);
  }
  // Keeps the set in step with the kernel, so an address shared by two enabled routes is added
  // once. In the fallback there is nothing to record, as each question is asked afresh.
  void Added(const std::optional<IPPrefix>& net) {
    if (set_ && net) set_->Insert(*net);
  }

 private:
  std::string iface_;
  std::optional<NetSet> set_;
};

// A resolved item as the command takes it: a bare address as /32 and a
// prefix with host bits as its network ("10.1.2.3/16" is 10.1.0.0/16,
// which `ip` accepts where it refuses the raw text).
struct Item {
  std::optional<IPPrefix> net;
  std::string text;
};
Item ItemOf(const std::string& raw) {
  std::string text = raw.find('/') == std::string::npos ? raw + "/32" : raw;
  auto net = CanonicalV4(text);
  return Item{net, net ? net->String() : text};
}

}  // namespace

std::string findGatewaySecureIP(const models::Config& cfg, std::string_view gateway) {
  if (!cfg.Wireguard.Peers) return "";
  for (const auto& peer : *cfg.Wireguard.Peers) {
    std::string_view label = peer.PrivateDNS;
    label = label.substr(0, label.find('.'));
    // All four comparisons run on one peer before the next is looked at, so an earlier peer
    // matching by label beats a later one matching by node id.
    if (EqualFold(peer.NodeID, gateway) || EqualFold(peer.PrivateDNS, gateway) || EqualFold(peer.Name, gateway) ||
        (!peer.PrivateDNS.empty() && EqualFold(label, gateway))) {
      // An empty address ends the search too, and UpdateRelayRoutes then reports the gateway as
      // not found.
      return peer.SecureIP;
    }
  }
  return "";
}

void UpdateRelayRoutes(const models::Config& cfg, const Sources& sources) {
  if (!cfg.Routes.Enabled) {
    logging::Debugf(kArea, "feature disabled, skipping updates");
    return;
  }
  if (!cfg.Routes.Routes) return;
  const std::string iface = paths::WgInterface();
  std::optional<Present> present;
  int installed = 0;
  for (const auto& r : *cfg.Routes.Routes) {
    if (!r.Enabled) {
      logging::Debugf(kArea, "route {} -> {} is disabled", r.Dest, r.Gateway);
      continue;
    }
    if (r.Gateway.empty()) {
      logging::Warnf(kArea, "route {} has no gateway configured", r.Dest);
      continue;
    }
    const std::string via = findGatewaySecureIP(cfg, r.Gateway);
    if (via.empty()) {
      logging::Warnf(kArea, "route {}: gateway {} not found in peers", r.Dest, r.Gateway);
      continue;
    }
    if (!r.ResolvedIPs) continue;
    for (const auto& raw : *r.ResolvedIPs) {
      if (raw.empty()) continue;
      if (!present) present.emplace(iface, sources);
      Item item = ItemOf(raw);
      if (present->Has(item.net, item.text)) {
        logging::Tracef(kArea, "route {} already exists", item.text);
        continue;
      }
      if (auto st = hostnet::IPRouteAddVia(iface, item.text, via); !st) {
        logging::Warnf(kArea, "failed to add route {} via {}: {}", item.text, via, st.error().text());
        continue;
      }
      logging::Debugf(kArea, "installed route {} via {} dev {}", item.text, via, iface);
      present->Added(item.net);
      ++installed;
    }
  }
  if (installed > 0) logging::Infof(kArea, "installed {} routes", installed);
}

void CleanupRoutes(const models::Config& cfg, const Sources& sources) {
  if (!cfg.Routes.Enabled || !cfg.Routes.Routes) return;
  const std::string iface = paths::WgInterface();
  // An address that an enabled route still uses keeps its kernel route.
  NetSet in_use;
  // The whole list is read before the first deletion, so an enabled route protects its addresses
  // even when it stands after the disabled one.
  for (const auto& r : *cfg.Routes.Routes) {
    if (!r.Enabled || !r.ResolvedIPs) continue;
    for (const auto& raw : *r.ResolvedIPs) {
      if (auto net = ItemOf(raw).net) in_use.Insert(*net);
    }
  }
  std::optional<Present> present;
  for (const auto& r : *cfg.Routes.Routes) {
    if (r.Enabled || !r.ResolvedIPs) continue;
    for (const auto& raw : *r.ResolvedIPs) {
      if (raw.empty()) continue;
      if (!present) present.emplace(iface, sources);
      Item item = ItemOf(raw);
      if (item.net && in_use.Contains(*item.net)) continue;
      if (!present->Has(item.net, item.text)) continue;
      (void)hostnet::IPRouteDelete(iface, item.text);
      logging::Debugf(kArea, "removed route {}", item.text);
    }
  }
}

}  // namespace palvenor::routes
