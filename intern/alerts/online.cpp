#include "intern/alerts/online.h"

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

void CalcPeerOnlineState(const std::string& node_id, const models::Config& cfg, const OnlineDeps& deps) {
  if (deps.states == nullptr || deps.alerts == nullptr) return;
  models::Peer peer;
  if (cfg.Wireguard.Peers) {
    for (const auto& p : *cfg.Wireguard.Peers) {
      if (p.NodeID == node_id) {
        peer = p;
        break;
      }
    }
  }
  Time now = Now();
  int event = 0;
  {
    // One read-modify-write of the record under the store's write lock, so
    // that a concurrent writer neither loses its change nor overwrites
    // this one. A missing record counts as an empty one, which never
    // changes.
    event = deps.states->Update([&](stores::PeerStateMap& peers) {
      auto it = peers.find(node_id);
      if (it == peers.end()) return 0;
      stores::PeerState& st = it->second;
      bool online = st.IsAlive && peer.IsOnline(now);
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
    });
  }
  if (event == 0) return;
  deps.states->Save();
  logging::Infof(kArea, "peerstate - {} went {}", EscapeLogText(node_id, 256), event == stores::kAlertConnected ? "online" : "offline");
  stores::Alert alert = BuildAlert(event, cfg, peer, now);
  deps.alerts->AddAlert(alert);
  if (deps.send) deps.send(peer.NodeType, alert);
}

void CalcPeersOnlineState(const models::Config& cfg, const OnlineDeps& deps) {
  if (!cfg.Wireguard.Peers) return;
  for (const auto& p : *cfg.Wireguard.Peers) CalcPeerOnlineState(p.NodeID, cfg, deps);
}

}  // namespace palvenor::alerts
