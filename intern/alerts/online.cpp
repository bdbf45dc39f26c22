#include "intern/alerts/online.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/log_text.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"
#include "intern/alerts/webhooks.h"

namespace palvenor::alerts {
namespace {

constexpr std::string_view kArea = "conn";

std::string RemoteName(std::string_view node_id) {
  auto dot = node_id.find('.');
  return std::string(node_id.substr(0, dot));
}

}  // namespace

stores::Alert BuildAlert(int event, const models::Config& cfg, const models::Peer& peer, Time at) {
  stores::Alert a = stores::NewAlert();
  std::string remote = RemoteName(peer.NodeID);
  a.Event = event;
  if (event == stores::kAlertConnected) {
    a.Short = fmt::format("{} connected", remote);
    a.Message = fmt::format("{} connected to {}", cfg.NodeName, remote);
  } else {
    a.Short = fmt::format("{} disconnected", remote);
    a.Message = fmt::format("{} lost contact with {}", cfg.NodeName, remote);
  }
  a.SourceID = cfg.NodeID;
  a.SourceName = cfg.NodeName;
  a.RemoteID = peer.NodeID;
  a.RemoteName = remote;
  a.Created = at;
  a.CreatedAgo = "";
  return a;
}

namespace {

// The decision for one peer's record st at time now: the transition it
// makes (0: none), with the record's flags set for it.
int Decide(stores::PeerState& st, const models::Peer& peer, Time now) {
  const bool online = st.IsAlive && peer.IsOnline(now);
  if (!online) {
    if (st.IsAlivePrev && now.After(st.LastContact.Add(kOfflineGrace)) &&
        now.After(st.FirstSync.Add(kFirstSyncGrace))) {
      st.IsAlive = false;
      st.IsAlivePrev = false;
      return stores::kAlertDisconnected;
    }
  } else if (!st.IsAlivePrev) {
    st.IsAlive = true;
    st.IsAlivePrev = true;
    return stores::kAlertConnected;
  }
  return 0;
}

// What follows a transition once the record holds it: the log line, the
// stored alert and the webhooks.
void Announce(const models::Peer& peer, const std::string& node_id, int event, const models::Config& cfg,
              const OnlineDeps& deps, Time now) {
  logging::Infof(kArea, "peerstate - {} went {}", EscapeLogText(node_id, 256), event == stores::kAlertConnected ? "online" : "offline");
  stores::Alert alert = BuildAlert(event, cfg, peer, now);
  deps.alerts->AddAlert(alert);
  if (deps.send) deps.send(peer.NodeType, alert);
}

// The online step of one peer whose record (empty when the configuration
// has none) is peer.
void OnlineStateOf(const std::string& node_id, const models::Peer& peer, const models::Config& cfg,
                   const OnlineDeps& deps) {
  const Time now = Now();
  int event = 0;
  // One read-modify-write of the record under the store's write lock, so
  // that a concurrent writer neither loses its change nor overwrites this
  // one. A missing record counts as an empty one, which never changes; a
  // record left as it was costs the next save no look.
  deps.states->Change([&](stores::PeerStateMap& peers) {
    auto it = peers.find(node_id);
    if (it == peers.end()) return false;
    event = Decide(it->second, peer, now);
    return event != 0;
  });
  if (event == 0) return;
  deps.states->Save();
  Announce(peer, node_id, event, cfg, deps, now);
}

}  // namespace

void CalcPeerOnlineState(const std::string& node_id, const models::Config& cfg, const OnlineDeps& deps) {
  if (deps.states == nullptr || deps.alerts == nullptr) return;
  if (cfg.Wireguard.Peers) {
    for (const auto& p : *cfg.Wireguard.Peers) {
      if (p.NodeID == node_id) return OnlineStateOf(node_id, p, cfg, deps);
    }
  }
  OnlineStateOf(node_id, models::Peer{}, cfg, deps);
}

void CalcPeersOnlineState(const models::Config& cfg, const OnlineDeps& deps) {
  if (!cfg.Wireguard.Peers || deps.states == nullptr || deps.alerts == nullptr) return;
  const std::vector<models::Peer>& list = *cfg.Wireguard.Peers;
  // The whole list is decided in one transaction on the store at one clock
  // reading. The peers are put in node-id order (a node id the list holds
  // twice is decided under its first record, as a search by id would) and
  // walked alongside the store's records, which are in that order too: a
  // thousand peers cost one visit of each record, not a search of the
  // store each.
  struct Listed {
    std::string_view node_id;
    size_t index;
  };
  std::vector<Listed> order;
  order.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) order.push_back({list[i].NodeID, i});
  std::sort(order.begin(), order.end(), [](const Listed& a, const Listed& b) {
    return a.node_id != b.node_id ? a.node_id < b.node_id : a.index < b.index;
  });
  const Time now = Now();
  struct Transition {
    size_t index;
    int event;
  };
  std::vector<Transition> transitions;
  deps.states->Change([&](stores::PeerStateMap& peers) {
    auto it = peers.begin();
    for (size_t k = 0; k < order.size() && it != peers.end(); ++k) {
      if (k > 0 && order[k].node_id == order[k - 1].node_id) continue;
      const std::string_view id = order[k].node_id;
      while (it != peers.end() && std::string_view(it->first) < id) ++it;
      if (it == peers.end() || std::string_view(it->first) != id) continue;
      if (const int event = Decide(it->second, list[order[k].index], now); event != 0) {
        transitions.push_back({order[k].index, event});
      }
    }
    return !transitions.empty();
  });
  if (transitions.empty()) return;
  deps.states->Save();
  // Announced in the list's order.
  std::sort(transitions.begin(), transitions.end(),
            [](const Transition& a, const Transition& b) { return a.index < b.index; });
  for (const auto& t : transitions) Announce(list[t.index], list[t.index].NodeID, t.event, cfg, deps, now);
}

}  // namespace palvenor::alerts
