// The dispatcher and the handlers of what the hub sends.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/logging/logging.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/signal/signal.h"
#include "intern/stores/connection_state.h"
#include "intern/wgkey/wgkey.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::signal {

using Json = jsonfields::Json;

namespace {

std::string MethodText(const std::optional<stores::PeerState>& st) {
  return st ? stores::String(st->ConnectMethod) : std::string("unknown");
}

}  // namespace

std::vector<IPPrefix> ParseIPList(std::string_view text) {
  std::vector<IPPrefix> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      std::string s(item);
      if (s.find('/') == std::string::npos) s += "/32";
      if (auto p = IPPrefix::Parse(s); p && p->valid()) out.push_back(p->Masked());
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void Channel::HandleMessage(const Message& m) {
  if (m.Type == "hub_error" || m.Type == "hub_ready") {
    if (!FromHub(m)) {
      logging::Debugf(kArea, "ignored {} from {} (not the hub)", EscapeLogText(m.Type, 64), EscapeLogText(m.From, 256));
      return;
    }
    if (m.Type == "hub_error") {
      HandleHubError(m.Payload);
    } else {
      HandleHubReady(m.Payload);
    }
    return;
  }
  auto doc = jsonfields::Parse(m.Payload);
  if (!doc) return;
  MessagePayload p;
  if (!DecodePayload(*doc, p)) return;
  if (p.cmd == "pong") {
    if (FromHub(m)) HandlePong(p.peers);
    return;
  }
  if (!p.event.empty()) {
    if (!FromHub(m)) {
      logging::Warnf(kArea, "ignored {} event from {}: only the hub sends events", EscapeLogText(p.event, 64),
                     EscapeLogText(m.From, 256));
      return;
    }
    if (p.event == "offline") {
      HandlePeerOffline(p.node_id);
    } else if (p.event == "peer_update") {
      HandlePeerUpdate(p.node_id, p.peer);
    }
    return;
  }
  if (!p.type.empty()) {
    conntest::Signal sig{.Type = p.type,
                         .TestType = p.test_type,
                         .GUID = p.guid,
                         .ListenPort = p.listen_port,
                         .Endpoint = p.endpoint,
                         .Reason = p.reason,
                         .VDevIPs = p.vdev_ips};
    HandleConnTestSignal(m.From, sig);
  }
}

void Channel::HandlePong(int64_t count) {
  std::lock_guard lk(ping_mu_);
  if (pong_ch_) pong_ch_->TryPut(count);
}

void Channel::HandleHubReady(const std::string& payload) {
  auto decoded = DecodeHubReady(payload);
  if (!decoded) {
    logging::Warnf(kArea, "Failed to parse hub_ready: {}", decoded.error().text());
    return;
  }
  HubReadyResponse r = std::move(*decoded);
  logging::Debugf(kArea, "Received hub_ready: nodeID={} secureIP={} hubEndpoint={}", r.NodeID, r.SecureIP,
                  r.HubEndpoint);
  std::lock_guard lk(hub_mu_);
  if (hub_ready_ch_) hub_ready_ch_->TryPut(std::move(r));
}

void Channel::HandleHubError(const std::string& payload) {
  auto decoded = DecodeHubError(payload);
  if (!decoded) {
    logging::Warnf(kArea, "Failed to parse hub_error: {}", decoded.error().text());
    return;
  }
  HubErrorResponse r = std::move(*decoded);
  logging::Warnf(kArea, "Received hub_error: {} ({})", r.Error, r.Code);
  std::lock_guard lk(hub_mu_);
  hub_err_ = Error(fmt::format("{}: {}", r.Code, r.Error));
  if (hub_ready_ch_) hub_ready_ch_->TryPut(HubReadyResponse{});
}

Status Channel::WriteAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  if (!wg_.SetAllowedIPs || peer.PublicKey.empty()) return {};
  return wg_.SetAllowedIPs(peer.PublicKey, nets);
}

void Channel::WritePeer(const models::Peer& peer) {
  if (!wg_.PeerUpdate) return;
  models::Peer out = peer;
  // The proxy keeps WireGuard's endpoint on its loopback address; the real
  // one goes to the proxy (UpdateProxyEndpointHook).
  out.Endpoint = peerplan::DeviceEndpoint(out.Endpoint, {.running = wg_.ProxyRunning && wg_.ProxyRunning()});
  (void)wg_.PeerUpdate(out);
}

void Channel::Nudge(const std::string& secure_ip) {
  if (hooks_.TunnelPingHook) {
    auto hook = hooks_.TunnelPingHook;
    Spawn([hook, secure_ip](std::stop_token) { hook(secure_ip); });
  } else if (wg_.NudgeWireGuard) {
    auto nudge = wg_.NudgeWireGuard;
    Spawn([nudge, secure_ip](std::stop_token) { nudge(secure_ip); });
  }
}

void Channel::HandlePeerUpdate(const std::string& node_id, const Json* peer_data) {
  if (node_id.empty() || peer_data == nullptr) {
    logging::Warnf(kArea, "peer_update missing nodeID or peer data");
    return;
  }
  logging::Debugf(kArea, "peer_update received for {}", node_id);
  models::Peer peer;
  if (auto s = jsonfields::FromJson(*peer_data, peer, "Peer"); !s) {
    logging::Warnf(kArea, "Failed to unmarshal peer: {}", s.error().text());
    return;
  }
  if (peer.NodeID.empty() || peer.PublicKey.empty()) {
    logging::Warnf(kArea, "peer_update missing required fields for {}", node_id);
    return;
  }
  if (peer.NodeID != node_id) {
    logging::Warnf(kArea, "peer_update for {} carries the record of {}; ignored", node_id, peer.NodeID);
    return;
  }
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  std::string own_channel_id = Lower(NodeID());
  if ((!cfg.NodeID.empty() && Lower(cfg.NodeID) == Lower(peer.NodeID)) ||
      (!own_channel_id.empty() && own_channel_id == Lower(peer.NodeID)) ||
      (!cfg.GUID.empty() && cfg.GUID == peer.GUID)) {
    logging::Warnf(kArea, "peer_update for this node ({}) ignored", node_id);
    return;
  }
  if (auto key = wgkey::Key::FromCanonicalBase64(peer.PublicKey); !key) {
    logging::Warnf(kArea, "peer_update for {} ignored: invalid public key", node_id);
    return;
  }
  if (!deps_.config) return;
  if (auto s = deps_.config->ReplacePeer(peer); !s) {
    logging::Warnf(kArea, "peer_update failed for {}: {}", node_id, s.error().text());
    return;
  }
  WritePeer(peer);
  if (hooks_.UpdateProxyEndpointHook) hooks_.UpdateProxyEndpointHook(peer);

  std::optional<stores::PeerState> state;
  if (deps_.peer_states) {
    auto [st, found] = deps_.peer_states->GetPeerState(peer.NodeID);
    if (found) state = st;
  }
  std::optional<stores::ConnTestState> mode;
  if (deps_.test_modes) mode = deps_.test_modes->GetTestMode(peer.NodeID);
  if (mode && (mode->TestType == "testing" || mode->TestType == "confirming")) {
    logging::Debugf(kArea, "peer_update: {} already in {} mode, keeping AllowedIPs", node_id, mode->TestType);
  } else if (state && state->ConnectMethod != stores::ConnectionState::Unknown &&
             state->ConnectMethod != stores::ConnectionState::Dead) {
    logging::Debugf(kArea, "peer_update: {} (state={}, AllowedIPs preserved)", node_id, state->ConnectMethod);
  } else {
    std::vector<IPPrefix> nets = ParseIPList(peer.SecureIP);
    if (peer.VirtualDevices) {
      for (const auto& v : *peer.VirtualDevices) {
        if (v.SecureIP.empty()) continue;
        for (auto& n : ParseIPList(v.SecureIP)) nets.push_back(n);
      }
    }
    (void)WriteAllowedIPs(peer, nets);
    logging::Debugf(kArea, "peer_update: {} was {}, set /32 for immediate connectivity", node_id, MethodText(state));
  }

  if (deps_.peer_states) {
    if (auto failed = stores::ConnectionStateMachine(*deps_.peer_states).ResetBackoff(peer.NodeID)) {
      logging::Debugf(kArea, "peer_update: {} backoff reset (was failed={})", node_id, *failed);
      deps_.peer_states->Save();
    }
  }

  if (hooks_.TunnelPingHook) {
    Nudge(peer.SecureIP);
  } else {
    if (wg_.NudgeWireGuard) {
      auto nudge = wg_.NudgeWireGuard;
      std::string ip = peer.SecureIP;
      Spawn([nudge, ip](std::stop_token) { nudge(ip); });
    }
    if (hooks_.ProbePeerHook) {
      auto probe = hooks_.ProbePeerHook;
      Duration delay = timing_.probe_delay;
      Spawn([this, probe, peer, delay](std::stop_token st) {
        if (Sleep(st, delay)) probe(peer);
      });
    }
  }
}

void Channel::HandlePeerOffline(const std::string& node_id) {
  if (node_id.empty()) return;
  logging::Debugf(kArea, "peer offline: {}", node_id);
  if (!deps_.config) return;
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  const models::Peer* peer = nullptr;
  if (cfg.Wireguard.Peers) {
    for (const auto& p : *cfg.Wireguard.Peers) {
      if (p.NodeID == node_id) {
        peer = &p;
        break;
      }
    }
  }
  if (!peer) {
    logging::Debugf(kArea, "peer offline: {} not found in config", node_id);
    return;
  }
  (void)WriteAllowedIPs(*peer, {});
  if (hooks_.ClearObservationHook && !peer->GUID.empty()) hooks_.ClearObservationHook(peer->GUID);
  std::string previous = "Unknown";
  if (deps_.peer_states) {
    previous = stores::String(stores::ConnectionStateMachine(*deps_.peer_states).ResetToUnknown(node_id));
    deps_.peer_states->Save();
  }
  logging::Debugf(kArea, "peer offline: {} was {}, cleared /32, marked unknown", node_id, previous);
}

}  // namespace palvenor::signal
