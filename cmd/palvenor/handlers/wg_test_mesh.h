// The small mesh the WireGuard view tests show: this node, a hub server and
// peers named so that every ordering rule shows (listed zeta, beta, alpha
// and then the hub and a 37-byte name), one reached through the connection
// proxy's loopback port, one without an endpoint; and the daemon's answers
// about them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "intern/models/config.h"
#include "intern/rpc/server.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/device.h"

namespace palvenor::handlers::testing {

inline wireguard::Key TestKey(char c) { return *wireguard::Key::FromHex(std::string(64, c)); }

// A name of 37 bytes: printed as its first 35 bytes and "…".
inline const std::string kLongName = "long-peer-name-0123456789.acme.pv.io";  // 36 bytes
inline std::string LongName() { return kLongName + "x"; }

struct MeshPeer {
  char key;
  std::string name;
  std::string secure_ip;
  std::string endpoint;  // "" for none
  std::vector<std::string> allowed;
  stores::ConnectionState state;
  std::string node_type;
  bool relay = false;
  bool gateway = false;
};

// In the order the device lists them.
inline std::vector<MeshPeer> MeshPeers() {
  using S = stores::ConnectionState;
  return {
      {'a', "zeta.acme.pv.io", "100.64.0.5", "127.0.0.128:40001", {"100.64.0.5/32"}, S::Direct, "client"},
      {'b', "beta.acme.pv.io", "100.64.0.3", "198.51.100.8:51820", {"100.64.0.0/10", "192.168.9.0/24"}, S::RHost,
       "kestrova", true, true},
      {'c', "alpha.acme.pv.io", "100.64.0.2", "", {"100.64.0.2/32"}, S::Dead, "mobile"},
      {'d', "hub.eu1.pv.io", "100.64.0.250", "198.51.100.9:51820", {"100.64.0.250/32"}, S::Relayed, "server", true},
      {'e', LongName(), "100.64.0.6", "198.51.100.10:51820", {"100.64.0.6/32"}, S::Local, "Client"},
  };
}

inline models::Config MeshConfig() {
  models::Config cfg;
  cfg.NodeID = "me.acme";
  cfg.NodeName = "me";
  cfg.AccountID = "acme";
  cfg.Wireguard.PrivateDNS = "me.acme.pv.io";
  cfg.Wireguard.Network = "100.64.0.0/10";
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->SecureIP = "100.64.0.1";
  cfg.Wireguard.Self->NodeType = "Client";
  cfg.Wireguard.Self->Cloak = true;
  return cfg;
}

inline models::Peer DirectoryEntry(const MeshPeer& m) {
  models::Peer p;
  p.NodeID = m.name.substr(0, m.name.find('.')) + ".acme";
  p.PrivateDNS = m.name;
  p.PublicKey = TestKey(m.key).Base64();
  p.SecureIP = m.secure_ip;
  p.NodeType = m.node_type;
  p.RelayHost = m.relay;
  p.NetworkGateway = m.gateway;
  return p;
}

inline rpc::Method Fixed(rpc::Map reply) {
  return [reply](const rpc::Map&, rpc::Map& out) -> Status {
    out = reply;
    return {};
  };
}

// The daemon's answers: configuration, the hub among the servers and the
// others among the peers, their states, and the proxy's port 40001 mapped
// to the real endpoint 198.51.100.7:51820 (cloaked).
inline std::map<std::string, rpc::Method> MeshDaemon() {
  std::vector<models::Peer> peers, servers;
  stores::PeerStateMap states;
  for (const auto& m : MeshPeers()) {
    models::Peer p = DirectoryEntry(m);
    (m.name.starts_with("hub.") ? servers : peers).push_back(p);
    stores::PeerState st;
    st.NodeID = p.NodeID;
    st.ConnectMethod = m.state;
    states[p.NodeID] = st;
  }
  return {
      {"GetConfig", Fixed({{"config", models::EncodeConfigCompact(MeshConfig())}})},
      {"GetCurrentPeers", Fixed({{"Peers", rpc::Value::Of(peers)}})},
      {"GetCurrentServers", Fixed({{"Servers", rpc::Value::Of(servers)}})},
      {"GetPeersStateMap", Fixed({{"PeerStateMap", rpc::Value::Of(states)}})},
      {"GetCloakEndpoints", Fixed({{"Endpoints", R"({"40001":"198.51.100.7:51820"})"},
                                   {"Cloaked", R"({"40001":true})"},
                                   {"ProxyPort", 51820}})},
  };
}

// The device configuration that gives these peers (no handshakes, no
// traffic); keepalive only on the peer without an endpoint.
inline wireguard::DeviceConfig MeshDeviceConfig() {
  wireguard::DeviceConfig cfg;
  cfg.private_key = TestKey('1');
  cfg.listen_port = 51999;
  cfg.replace_peers = true;
  for (const auto& m : MeshPeers()) {
    wireguard::PeerConfig p;
    p.public_key = TestKey(m.key);
    if (!m.endpoint.empty()) p.endpoint = *AddrPort::Parse(m.endpoint);
    if (m.endpoint.empty()) p.persistent_keepalive = std::chrono::seconds(25);
    for (const auto& a : m.allowed) p.allowed_ips.push_back(*IPPrefix::Parse(a));
    cfg.peers.push_back(p);
  }
  return cfg;
}

}  // namespace palvenor::handlers::testing
