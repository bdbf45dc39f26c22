// The state and WireGuard read methods. Every reply is built from copies;
#include "intern/agent/agent.h"
// no reply carries the WireGuard private key or a preshared key, and a
// caller below the change tier gets no account token or webhook key.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "intern/proxyowner/proxy_owner.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_handlers.h"
#include "intern/agent/events.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpctypes/records.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/sync.h"

namespace palvenor::agentrpc {
namespace {

// The limit is inclusive where PeersStatusView applies it: a handshake exactly 240 seconds old
// still counts as alive, one of 241 seconds does not.
constexpr auto kAliveWG = std::chrono::seconds(240);

// The device's view of a peer as it travels: the public key only.
rpctypes::DevicePeer ToRpcPeer(const wireguard::DevicePeer& p) {
  // The fields are copied one by one, so a field added to the device record stays out of the
  // replies until someone adds it here on purpose.
  rpctypes::DevicePeer out;
  out.PublicKey = p.public_key.Base64();
  // A peer without a valid endpoint keeps the reply field's default value.
  if (p.endpoint.valid()) out.Endpoint = p.endpoint;
  out.PersistentKeepaliveInterval = p.persistent_keepalive;
  out.LastHandshakeTime = p.last_handshake;
  out.ReceiveBytes = static_cast<int64_t>(p.receive_bytes);
  out.TransmitBytes = static_cast<int64_t>(p.transmit_bytes);
  out.AllowedIPs = p.allowed_ips;
  out.ProtocolVersion = p.protocol_version;
  return out;
}

// Converts the cached peers entry by entry under the same keys, so the reply gets the reduced form
// from ToRpcPeer and not the cache's own records.
rpctypes::DevicePeerMap LiveWgPeers() {
  rpctypes::DevicePeerMap out;
  for (const auto& [key, peer] : wireguard::GetWgPeersCache()) out[key] = ToRpcPeer(peer);
  return out;
}

// RFC 3339 to the second; the zero time when there never was a handshake.
std::string HandshakeText(const Time& t) {
  // Rebuilding the time with zero nanoseconds is what cuts the fraction: 12:00:05.9 is shown as
  // 12:00:05, with the offset of the original kept.
  Time at = t.IsZero() ? Time::FromUnix(-62135596800) : Time::FromUnix(t.Unix(), 0, t.Offset());
  return at.RFC3339();
}

// Every WireGuard device of the host: kernel devices by their link type,
// userspace ones by their control socket.
std::vector<std::string> WireGuardDeviceNames() {
  // A set, because a device can turn up in both searches below; it is then listed once, and the
  // names come out sorted. A directory that can't be opened just adds no names.
  std::set<std::string> names;
  if (DIR* d = ::opendir("/sys/class/net")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::ifstream uevent("/sys/class/net/" + name + "/uevent");
      std::string line;
      while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wireguard") names.insert(name);
      }
    }
    ::closedir(d);
  }
  if (DIR* d = ::opendir(paths::GetPaths().WireguardRunDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // The length test leaves out a file called just ".sock", which would give an empty name.
      // "wg0.sock" has 8 characters, so the first 3 are kept: "wg0". The view points into the
      // directory entry, hence the copy into a string before the next readdir.
      if (n.size() > 5 && n.ends_with(".sock")) names.insert(std::string(n.substr(0, n.size() - 5)));
    }
    ::closedir(d);
  }
  return {names.begin(), names.end()};
}

Result<std::vector<wireguard::Device>> WireGuardDevices() {
  std::vector<wireguard::Device> out;
  for (const auto& name : WireGuardDeviceNames()) {
    auto dev = wireguard::GetControl().GetDevice(name);
    // One unreadable device fails the whole call, so callers get either the full list or an error.
    // A device that goes away between the listing and this read can cause that too.
    if (!dev) return std::unexpected(dev.error());
    out.push_back(std::move(*dev));
  }
  return out;
}

}  // namespace

namespace methods {

Status GetAgentState(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  Tier tier = CurrentCallerTier();
  models::Config full = agent.config().GetConfigCopy();
  // The peers' liveness is worked out from one copy of the configuration
  // and shown in the reply only.
  stores::PeerStateMap status = PeersStatusView(agent, full);
  // The status and the peers must be worked out before the next statement, which moves the full
  // configuration away.
  std::vector<models::Peer> peers = calcCurrentPeers(full);
  models::Config cfg = ConfigForCaller(std::move(full), tier);
  reply["Authenticated"] = cfg.Authenticated;
  // Taken from the configuration already cut down for the caller's tier. Reading it from the full
  // copy would bypass that tier check.
  reply["AuthToken"] = cfg.AuthToken;
  // This is the stored state as it stands; the fresh Agent and Tunnel values that GetAppState
  // fills in are not applied here.
  reply["AppState"] = rpc::Value::Of(agent.app_state().GetState());
  reply["Peers"] = rpc::Value::Of(std::move(peers));
  reply["Config"] = rpc::Value::Of(std::move(cfg));
  reply["WgPeers"] = rpc::Value::Of(LiveWgPeers());
  reply["PeersStatus"] = rpc::Value::Of(std::move(status));
  return {};
}

Status GetAppState(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  // The agent answers, so it runs; the tunnel is as the device tells it.
  // Shown in the reply only: a read leaves the store as it is.
  stores::AppState state = agent.app_state().GetState();
  state.Agent = "Running";
  state.Tunnel = std::string(wireguard::TunnelStateLabel(wireguard::GetTunnelState()));
  reply["AppState"] = rpc::Value::Of(std::move(state));
  return {};
}

// Fills the endpoint and the error side by side and succeeds either way: a failed lookup gives an
// empty Endpoint and the reason in Error, while the port fields are still set. AutoAssigned is
// true when the configuration names no listen port.
Status GetLocalEndpoint(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  auto ep = wireguard::GetLocalEndpoint(paths::WgInterface());
  reply["Endpoint"] = ep ? *ep : std::string();
  reply["Error"] = ep ? std::string() : ep.error().text();
  reply["PublicPort"] = static_cast<int64_t>(agent.proxy_owner().ProxyPort());
  reply["AutoAssigned"] = agent.config().GetConfigCopy().Wireguard.ListenPort.empty();
  return {};
}

Status GetConfig(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config cfg = ConfigForCaller(agent.config().GetConfigCopy(), CurrentCallerTier());
  // The encoder may throw; the catch turns that into an ordinary failed status, so the exception
  // doesn't leave the method.
  try {
    reply["config"] = models::EncodeConfigCompact(cfg);
  } catch (const std::exception& e) {
    return Failf("error marshalling config: {}", e.what());
  }
  return {};
}

// Fails on every call without looking at the arguments; the message tells the caller which method
// to use.
Status EnableRedirects(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map&) {
  return Fail("redirects feature has been replaced with routes - use UpdateRoutes instead");
}

}  // namespace methods

namespace {

// Builds the loose map form of a peer for GetWireGuardInfo. Unlike ToRpcPeer, it sends the
// endpoint, the handshake time and the allowed IPs as text, and an invalid endpoint as an empty
// string.
rpc::Map DevicePeerInfo(const wireguard::DevicePeer& p) {
  rpc::Map m;
  m["PublicKey"] = p.public_key.Base64();
  m["Endpoint"] = p.endpoint.valid() ? p.endpoint.String() : std::string();
  m["PersistentKeepaliveInterval"] = Duration(p.persistent_keepalive);
  m["LastHandshakeTime"] = HandshakeText(p.last_handshake);
  m["ReceiveBytes"] = static_cast<int64_t>(p.receive_bytes);
  m["TransmitBytes"] = static_cast<int64_t>(p.transmit_bytes);
  std::vector<std::string> allowed;
  for (const auto& a : p.allowed_ips) allowed.push_back(a.String());
  m["AllowedIPs"] = rpc::Value::Of(allowed);
  m["ProtocolVersion"] = static_cast<int64_t>(p.protocol_version);
  return m;
}

}  // namespace

namespace methods {

// Reads the devices themselves, not the peer cache. An error here fails the call, whereas
// GetWgPeersMap reports the same error inside a successful reply.
Status GetWireGuardInfo(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  auto devices = WireGuardDevices();
  if (!devices) return Fail(Wrap("failed to get WireGuard devices", devices.error()));
  std::vector<rpc::Map> out;
  for (const auto& d : *devices) {
    rpc::Map m;
    m["Name"] = d.name;
    m["Type"] = d.type;
    m["PublicKey"] = d.public_key.Base64();
    m["ListenPort"] = static_cast<int64_t>(d.listen_port);
    std::vector<rpc::Map> peers;
    for (const auto& p : d.peers) peers.push_back(DevicePeerInfo(p));
    m["Peers"] = rpc::Value::Of(peers);
    out.push_back(std::move(m));
  }
  reply["Devices"] = rpc::Value::Of(out);
  reply["Success"] = true;
  return {};
}

Status GetWgPeersMap(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  auto devices = WireGuardDevices();
  if (!devices) {
    // Callers have to look for Error first: on this path the status is a success, but Count and
    // Peers are absent.
    reply["Error"] = fmt::format("Failed to get devices: {}", devices.error().text());
    return {};
  }
  std::vector<std::map<std::string, std::string>> peers;
  for (const auto& d : *devices) {
    for (const auto& p : d.peers) {
      std::string allowed;
      for (const auto& a : p.allowed_ips) {
        if (!allowed.empty()) allowed += ",";
        allowed += a.String();
      }
      peers.push_back({{"PublicKey", p.public_key.Base64()},
                       {"Endpoint", p.endpoint.valid() ? p.endpoint.String() : std::string()},
                       {"LastHandshakeTime", HandshakeText(p.last_handshake)},
                       {"ReceiveBytes", std::to_string(p.receive_bytes)},
                       {"TransmitBytes", std::to_string(p.transmit_bytes)},
                       {"AllowedIPs", allowed}});
    }
    reply["DeviceName"] = d.name;
    reply["ListenPort"] = static_cast<int64_t>(d.listen_port);
  }
  // With no devices the loop sets nothing, so DeviceName and ListenPort are absent while Count is
  // 0 and Peers is empty.
  reply["Count"] = static_cast<int64_t>(peers.size());
  reply["Peers"] = rpc::Value::Of(peers);
  return {};
}

Status GetCurrentPeers(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  reply["Peers"] = rpc::Value::Of(calcCurrentPeers(agent.config().GetConfigCopy()));
  return {};
}

Status GetCurrentServers(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config cfg = agent.config().GetConfigCopy();
  // A configuration without a server list gives an empty list, not an error.
  reply["Servers"] = rpc::Value::Of(cfg.Wireguard.Servers.value_or(std::vector<models::Peer>{}));
  return {};
}

Status WaitForEvent(agent::Agent&, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  // Each account gets every event: one account's poll never takes the
  // desktop program's events from it.
  reply["Type"] = agent::WaitForEvent(rpc::CurrentCaller().uid);
  return {};
}

}  // namespace methods

// Returns the peers as configured, in their stored order, whether or not the device knows them.
// The result is a copy, so callers may change or move it.
std::vector<models::Peer> calcCurrentPeers(const models::Config& cfg) {
  return cfg.Wireguard.Peers.value_or(std::vector<models::Peer>{});
}

// Starts from a copy of the stored states and overlays the liveness read from the peer cache.
// Cache entries are found by public key, states by node ID. One clock reading serves all peers and
// the hub step, so they are judged against the same moment.
stores::PeerStateMap PeersStatusView(agent::Agent& agent, const models::Config& cfg) {
  stores::PeerStateMap states = agent.peer_states().GetPeersStateMap();
  auto live = wireguard::GetWgPeersCache();
  Time now = Now();
  for (const auto& peer : cfg.Wireguard.Peers.value_or(std::vector<models::Peer>{})) {
    auto it = live.find(peer.PublicKey);
    // A peer that is missing from the cache, or has never had a handshake, keeps whatever the
    // stored state says; it is not marked dead here.
    if (it == live.end() || it->second.last_handshake.IsZero()) continue;
    // The lookup creates an entry when the store had none, which is why the node ID is filled in
    // right after.
    stores::PeerState& state = states[peer.NodeID];
    state.NodeID = peer.NodeID;
    state.IsAliveWG = now.Sub(it->second.last_handshake) <= Duration(kAliveWG);
  }
  // Runs last, on the map that already holds the peer results from the loop.
  FillHubLiveness(cfg, states, now);
  return states;
}

}  // namespace palvenor::agentrpc
