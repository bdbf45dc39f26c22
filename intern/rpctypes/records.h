// Records that exist to travel over the local RPC: the agent state that the
// desktop program keeps for its pages, login credentials, the rows of the
// identity and probe checks, and the device's view of one WireGuard peer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"

namespace palvenor::rpctypes {

using Json = nlohmann::ordered_json;

// One WireGuard peer as the device reports it. The preshared key is kept for
// the code that compares device state, but is never sent over the RPC.
struct DevicePeer {
  std::string PublicKey;     // standard base64 of the 32 key bytes
  std::string PresharedKey;  // a secret; stays in this process
  std::optional<AddrPort> Endpoint;
  Duration PersistentKeepaliveInterval{};
  Time LastHandshakeTime;  // zero when none
  int64_t ReceiveBytes = 0;
  int64_t TransmitBytes = 0;
  std::vector<IPPrefix> AllowedIPs;
  int ProtocolVersion = 0;

  friend bool operator==(const DevicePeer&, const DevicePeer&) = default;
};

// Keys equal the field names; the keepalive as whole nanoseconds, the
// endpoint and prefixes as text (an absent endpoint as null); no preshared
// key.
Json ToJson(const DevicePeer& p);
Status FromJson(const Json& j, DevicePeer& p);

using DevicePeerMap = std::map<std::string, DevicePeer>;  // by base64 public key

struct AgentState {
  bool Authenticated = false;
  std::string AuthToken;
  stores::AppState AppState;
  std::vector<models::Peer> Peers;
  DevicePeerMap WgPeers;
  stores::PeerStateMap PeersStatus;
  std::vector<models::Peer> Servers;
  models::Config Config;
  std::string Test;  // stays empty

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

struct Credentials {
  std::string Username;
  std::string Password;  // a secret

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct IDCheckResult {
  std::string Name;
  std::string SecureIP;
  std::string Response;  // "alive", "-", "offline", "no tunnel"
  int64_t ElapsedMs = 0;
  std::string ConnMode;
  std::string TestType;  // "udp", "tcp" or ""

  friend bool operator==(const IDCheckResult&, const IDCheckResult&) = default;
};

struct IDProbeResult {
  std::string Name;
  bool ProbeOk = false;
  int64_t ProbeRTT = 0;
  bool TunnelOk = false;
  int64_t TunnelRTT = 0;
  std::string Endpoint;
  std::string ConnMode;
  std::string Caps;
  std::string Version;
  std::string Build;
  std::string ProbeSkip;
  std::string Skip;

  friend bool operator==(const IDProbeResult&, const IDProbeResult&) = default;
};

// The pages' JSON forms (keys equal the field names, Config without its
// run-time fields). The RPC itself carries the full records.
Json ToJson(const AgentState& s);
Status FromJson(const Json& j, AgentState& s);
Json ToJson(const Credentials& c);
Status FromJson(const Json& j, Credentials& c);
Json ToJson(const IDCheckResult& r);
Status FromJson(const Json& j, IDCheckResult& r);
Json ToJson(const IDProbeResult& r);
Status FromJson(const Json& j, IDProbeResult& r);

}  // namespace palvenor::rpctypes
