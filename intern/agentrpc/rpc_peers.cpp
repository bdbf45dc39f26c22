// The peer state and liveness methods: the peer-state map completed with
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// live WireGuard facts, the connection proxy's views, a quick identity check
// of one peer, a key's last handshake and the forced relay retest.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "intern/agentrpc/rpc_handlers.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/httpclient/http.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/console/console.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "pkg/connproxy/proxy_state.h"
#include "pkg/connproxy/tunnel_id.h"

namespace palvenor::agentrpc {

namespace {

constexpr Duration kIdentityCheckTimeout = std::chrono::milliseconds(1500);

// Live facts of the device's peers: last handshakes by key text, and the
// keys whose allowed IPs carry the whole network (active relays).
struct DeviceFacts {
  std::map<std::string, Time> handshakes;
  std::set<std::string> whole_network;
};

// An empty network, or a device that can't be read, yields empty facts instead of an error. The
// state map is then still built, with no active relays and the stored IsAliveWG values.
DeviceFacts ReadDeviceFacts(const std::string& network) {
  DeviceFacts facts;
  if (network.empty()) return facts;
  auto dev = wireguard::GetControl().GetDevice(paths::WgInterface());
  if (!dev) return facts;
  for (const auto& p : dev->peers) {
    std::string key = p.public_key.Base64();
    facts.handshakes[key] = p.last_handshake;
    for (const auto& a : p.allowed_ips) {
      if (a.String() == network) {
        facts.whole_network.insert(key);
        break;
      }
    }
  }
  return facts;
}

// Lists the states that may stand in for Unknown or Dead in the view. Any other previous state is
// not shown again.
bool ShowsPrevious(stores::ConnectionState s) {
  using enum stores::ConnectionState;
  return s == Direct || s == Local || s == Relayed || s == RHost;
}

}  // namespace

namespace methods {

Status GetPeersStateMap(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["PeerStateMap"] = rpc::Value::Of(PeersStateMapView(agent));
  return {};
}

Status GetCloakEndpoints(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  auto& owner = agent.proxy_owner();
  if (owner.ProxyRunning()) {
    // The keys taken from the proxy are set only while it runs, and Endpoints and Cloaked only
    // when it has a value for them. A caller must accept their absence.
    if (auto endpoints = owner.getProxyEndpoints()) reply["Endpoints"] = nlohmann::json(*endpoints).dump();
    if (auto cloaked = owner.getProxyCloaked()) reply["Cloaked"] = nlohmann::json(*cloaked).dump();
    // Each row is already JSON text, so the array is joined by hand: no rows give "[]", two give
    // "[a,b]".
    std::string rows = "[";
    bool first = true;
    for (const auto& row : owner.getProxyPeerInfo()) {
      if (!first) rows += ",";
      first = false;
      rows += connproxy::PeerStatusJSON(row);
    }
    reply["PeerInfo"] = rows + "]";
  }
  reply["ProxyPort"] = static_cast<int64_t>(owner.ProxyPort());
  return {};
}

Status CheckPeerAlive(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  // Set before the argument checks, so the reply holds false on the early error returns too.
  reply["Alive"] = false;
  const std::string* ip = TextArg(args, "SecureIP");
  if (ip == nullptr || ip->empty()) return Fail("missing SecureIP");
  // The peer pointer below points into this copy, so the copy must live until the check is done.
  models::Config cfg = agent.config().GetConfigCopy();
  const models::Peer* peer = nullptr;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    // Servers are searched first and the first match wins; once a peer is found, the second list
    // is skipped.
    if (peer != nullptr || !list->has_value()) continue;
    for (const auto& p : **list) {
      if (p.SecureIP == *ip) {
        peer = &p;
        break;
      }
    }
  }
  if (peer == nullptr) return Failf("no peer with SecureIP {}", *ip);
  bool alive = false;
  if (peer->HasTunnelID()) {
    alive = connproxy::TunnelIDCheck(peer->SecureIP, connproxy::kTunnelIDPort, cfg.GUID, peer->GUID, kIdentityCheckTimeout)
                .has_value();
  } else {
    // Without a tunnel ID, any HTTP result that holds a value counts as alive; the content of the
    // answer is not examined.
    alive = httpclient::HTTPGetWithTimeout(fmt::format("http://{}:{}/", peer->SecureIP, peer->HostIDPort),
                                      kIdentityCheckTimeout)
                .has_value();
  }
  reply["Alive"] = alive;
  return {};
}

Status GetPeerLastContact(agent::Agent&, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* key = TextArg(args, "PublicKey");
  if (key == nullptr || key->empty()) return Fail("PublicKey required");
  reply["LastContact"] = wireguard::GetWgPeerLastHandshake(*key);
  return {};
}

Status ForceRelayRetest(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map& args, rpc::Map& reply) {
  const std::string* search = TextArg(args, "search");
  // A missing search becomes empty text, which selects every peer. The agentrpc:: prefix is needed
  // because this handler's own name hides the outer function.
  reply["count"] = static_cast<int64_t>(agentrpc::ForceRelayRetest(agent, search != nullptr ? *search : std::string()));
  return {};
}

}  // namespace methods

stores::PeerStateMap PeersStateMapView(agent::Agent& agent) {
  models::Config cfg = agent.config().GetConfigCopy();
  DeviceFacts facts = ReadDeviceFacts(cfg.Wireguard.Network);
  std::map<std::string, std::string> node_by_key, key_by_node;
  // Servers come second, so their entry replaces a peer's when both lists hold the same key or
  // node ID.
  for (const auto* list : {&cfg.Wireguard.Peers, &cfg.Wireguard.Servers}) {
    if (!list->has_value()) continue;
    for (const auto& p : **list) {
      node_by_key[p.PublicKey] = p.NodeID;
      key_by_node[p.NodeID] = p.PublicKey;
    }
  }
  std::set<std::string> active_relays;
  for (const auto& key : facts.whole_network) {
    // The device knows only keys while the store is indexed by node ID; keys absent from the
    // configuration are dropped here.
    if (auto it = node_by_key.find(key); it != node_by_key.end()) active_relays.insert(it->second);
  }
  const Time now = Now();
  stores::PeerStateMap view = agent.peer_states().Read([&](const stores::PeerStateMap& states) {
    stores::PeerStateMap out;
    for (const auto& [node_id, state] : states) {
      stores::PeerState copy = state;
      copy.LastContactAgo = console::Timeago(state.LastContact, now);
      copy.IsActiveRelay = active_relays.contains(node_id);
      if (auto k = key_by_node.find(node_id); k != key_by_node.end()) {
        // With no key, no device entry or a zero handshake, IsAliveWG keeps its stored value.
        if (auto h = facts.handshakes.find(k->second); h != facts.handshakes.end() && !h->second.IsZero()) {
          copy.IsAliveWG = now.Sub(h->second) <= kAliveWGWindow;
        }
      }
      using enum stores::ConnectionState;
      // Smooths over short gaps: a Dead peer that was Relayed and had contact within the window is
      // shown as Relayed. Only the copy changes; the store still says Dead.
      if ((copy.ConnectMethod == Unknown || copy.ConnectMethod == Dead) && !state.LastContact.IsZero() &&
          now.Sub(state.LastContact) < kRecentContactWindow && ShowsPrevious(state.ConnectMethodPrev)) {
        copy.ConnectMethod = state.ConnectMethodPrev;
      }
      out.emplace(node_id, std::move(copy));
    }
    return out;
  });
  // Runs last because it can add entries; those it adds do not get the fields computed in the loop
  // above.
  FillHubLiveness(cfg, view, now);
  return view;
}

void FillHubLiveness(const models::Config& cfg, stores::PeerStateMap& states, Time now) {
  if (!cfg.Wireguard.Peers) return;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (p.NodeID.empty()) continue;
    // Indexing creates an entry for a configured peer the store has not seen, so it still appears
    // in the view.
    stores::PeerState& state = states[p.NodeID];
    state.NodeID = p.NodeID;
    // A zero time means no handshake and gives false; an age of exactly kHubAliveSeconds still
    // counts as alive.
    state.IsAliveWGHub = !p.LastHandshakeHub.IsZero() &&
                         now.Sub(p.LastHandshakeHub) <= std::chrono::seconds(models::kHubAliveSeconds);
  }
}

int ForceRelayRetest(agent::Agent& agent, const std::string& search) {
  models::Config cfg = agent.config().GetConfigCopy();
  std::vector<std::string> wanted;
  for (const auto& p : cfg.Wireguard.Peers.value_or(std::vector<models::Peer>{})) {
    // Matches a case-sensitive part of the node ID: "ab" selects "node-ab1". Only Peers are
    // considered, not Servers.
    if (search.empty() || p.NodeID.find(search) != std::string::npos) wanted.push_back(p.NodeID);
  }
  stores::ConnectionStateMachine machine(agent.peer_states());
  const std::vector<std::string> reset = machine.RetestRelayed(wanted);
  // Logged after the store's lock is released: the log never waits inside it.
  for (const auto& id : reset) logging::Infof("relay", "Forced relay retest for peer {}", id);
  // Counts the peers the state machine reports as reset, not all those that matched the search.
  return static_cast<int>(reset.size());
}

}  // namespace palvenor::agentrpc
