// The screens' one way to read the daemon's state: small fetchers, each one
// "Daemon." call with an empty argument map, read leniently (a missing or
// differently typed key reads as empty), with their failures sent to the
// debug log (area "cli") as each one says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/rpctypes/records.h"
#include "intern/rpcclient/client_interface.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"

namespace palvenor::screens {

using rpcclient::ClientInterface;

// "Daemon.GetAppState": the state and true; an all-empty state and false
// when the call fails or the reply has no AppState.
std::pair<stores::AppState, bool> GetAppState(ClientInterface& rpc);

// "Daemon.GetConfig": the daemon's configuration (secrets blanked).
// Errors: the call's own; "invalid config response from daemon";
// "failed to unmarshal config: <cause>".
Result<models::Config> GetConfigFromDaemon(ClientInterface& rpc);

// "Daemon.GetCurrentPeers": the peers in the daemon's order; none on failure.
std::vector<models::Peer> GetCurrentPeers(ClientInterface& rpc);
// "Daemon.GetCurrentServers": the hub servers; none on failure.
std::vector<models::Peer> GetCurrentServers(ClientInterface& rpc);
// "Daemon.GetPeersStateMap": peer states by node id; none on failure.
stores::PeerStateMap GetPeersStateMap(ClientInterface& rpc);

struct CloakInfo {
  std::map<std::string, std::string> endpoints;  // loopback port -> real endpoint
  std::map<std::string, bool> cloaked;           // loopback port -> cloaked
  nlohmann::ordered_json peer_info = nlohmann::ordered_json::array();  // the proxy's PeerStatus list
  int64_t proxy_port = 0;
  // The daemon delivered a decodable endpoint map / peer list (an empty
  // list counts).
  bool has_endpoints = false;
  bool has_peer_info = false;
};
// "Daemon.GetCloakEndpoints"; each part that is missing or undecodable
// stays empty.
CloakInfo GetCloakInfo(ClientInterface& rpc);

// "Daemon.RunIDChecks" (10 s): the list (nullopt when the call failed or
// the reply has no list) and the reason.
std::pair<std::optional<std::vector<rpctypes::IDCheckResult>>, std::string> RunIDChecks(ClientInterface& rpc);

// "Daemon.RunProbeChecks" (30 s): the list and the reason, or
// "RPC error: <cause>" / "type assertion failed (got <kind>)".
Result<std::pair<std::vector<rpctypes::IDProbeResult>, std::string>> RunProbeChecks(ClientInterface& rpc);

}  // namespace palvenor::screens
