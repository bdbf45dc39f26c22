#include "intern/connectivity/relay_allowed_ips.h"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/connectivity/wg_configurator.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/tunnel_nets.h"
#include "intern/peerplan/device_write.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/stores/connection_state.h"
#include "intern/wireguard/peer_write.h"

namespace palvenor::connectivity {
namespace {

constexpr std::string_view kArea = "conn";

std::mutex relay_list_mu;
std::vector<models::Peer> relay_list;  // guarded by relay_list_mu

// What the step did for one relay host, for the IsActiveRelay marks.
struct Outcome {
  std::string node_id;
  bool written = false;  // its allowed IPs were written
  bool active = false;   // it is the relay host chosen to carry the network
};

// The active relay now holds the network (WireGuard keeps an allowed IP on
// one peer only, so it moved away from any other); a narrowed standby holds
// its own addresses only. Records that do not exist are not created.
void MarkActiveRelay(stores::PeerStateManager& store, const std::vector<Outcome>& outcomes) {
  std::vector<stores::RelayMark> marks;
  marks.reserve(outcomes.size());
  for (const auto& o : outcomes) marks.push_back({.node_id = o.node_id, .active = o.active, .written = o.written});
  stores::ConnectionStateMachine(store).MarkActiveRelays(marks);
}

}  // namespace

void ClearRelayHostList() {
  std::lock_guard lock(relay_list_mu);
  relay_list.clear();
}

void AppendRelayHost(const models::Peer& peer) {
  std::lock_guard lock(relay_list_mu);
  relay_list.push_back(peer);
}

std::vector<models::Peer> RelayHostList() {
  std::lock_guard lock(relay_list_mu);
  return relay_list;
}

void updateRelayAllowedIPs(const models::Config& cfg, stores::PeerStateManager* store) {
  if (cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost) {
    logging::Trace(kArea, "skipping relay AllowedIPs update (self is relay host)");
    return;
  }
  logging::Trace(kArea, "updating relay host AllowedIPs based on actual usage");

  const std::string iface = paths::WgInterface();
  std::string active_id;
  bool have_active = false;
  std::vector<Outcome> outcomes;
  for (const auto& relay : RelayHostList()) {
    Outcome outcome{.node_id = relay.NodeID};
    stores::ConnectionState state = stores::ConnectionState::Unknown;
    if (store != nullptr) {
      auto [rec, found] = store->GetPeerState(relay.NodeID);
      if (found) state = rec.ConnectMethod;
    }
    if (state != stores::ConnectionState::RHost) {
      logging::Tracef(kArea, "relay host {} is not active (state={}), skipping", relay.Name, state);
      outcomes.push_back(std::move(outcome));
      continue;
    }
    // A relay host without an endpoint anything can reach cannot carry the
    // network: it stays standby, with its own addresses only.
    if (!have_active && hostnet::HasUsableEndpoint(relay)) {
      have_active = true;
      active_id = relay.NodeID;
      logging::Tracef(kArea, "active relay selected: {}", relay.Name);
    }

    const bool active = relay.NodeID == active_id;
    outcome.active = active;
    if (active) {
      logging::Tracef(kArea, "relay host {} is active, gets subnet {}", relay.Name, cfg.Wireguard.Network);
    } else {
      logging::Tracef(kArea, "relay host {} is standby, no subnet", relay.Name);
    }
    if (relay.NetworkGateway && cfg.Routes.Enabled) {
      logging::Tracef(kArea, "relay host {} is also NetworkGateway, added route IPs", relay.Name);
    }
    const std::vector<IPNet> nets = peerplan::RelayHostNetworks(cfg, relay, active);

    if (auto st = wireguard::Apply(iface, peerplan::WriteNetworks(relay.PublicKey, nets)); !st) {
      logging::Errorf(kArea, "failed to update relay host {} AllowedIPs: {}", relay.Name, st.error().text());
      outcomes.push_back(std::move(outcome));
      continue;
    }
    outcome.written = true;
    outcomes.push_back(std::move(outcome));

    std::vector<std::string> texts;
    texts.reserve(nets.size());
    for (const auto& n : nets) texts.push_back(n.String());
    const std::string joined = fmt::format("{}", fmt::join(texts, ","));
    logging::Tracef(kArea, "relay host {} AllowedIPs: {}", relay.Name, joined);
  }
  if (store != nullptr) MarkActiveRelay(*store, outcomes);
}

}  // namespace palvenor::connectivity
