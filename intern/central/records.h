// This node's record, the hub servers and the peers, built from the generic
// JSON values of a configuration download's answer.
//
// This node and the hub servers are built new on every download. Peers are
// merged onto the stored peer with the same public key, so a field the
// server leaves out keeps its stored value; each peer's endpoint is chosen by
// its stored connection state, its WireGuard allowed IPs are computed from
// that state, and its hub-handshake liveness goes into the peer-state store.
// Every problem with one record costs only that record or field and is
// logged (area "sync").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/hostnet/addrlist.h"
#include "intern/stores/peer_state.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {

using jsonfields::Json;

// The host API port, the default of every HostIDPort.
inline constexpr int64_t kHostIDPort = 51820;
// A hub handshake at most this old keeps a peer's IsAliveWGHub set.
inline constexpr int64_t kHubAliveSeconds = 240;

// A JSON number truncated toward zero, or a text holding a whole decimal
// number (optional sign); def for anything else, including nullptr.
int64_t parseInt(const Json* value, int64_t def);
// JSON true or the text "true".
bool parseBool(const Json* value);
// The member key of obj, or nullptr when obj is no object or lacks it.
const Json* Member(const Json& obj, std::string_view key);

// A time as the server writes peers' handshake times:
// "2006-01-02 15:04:05[.fraction] -0700 MST" (the numeric offset fixes the
// instant).
Result<Time> ParseServerTime(std::string_view text);

// Virtual-device entries: objects with a non-empty SecureIP, in order.
std::vector<models::PeerVDev> ParseVDevList(const Json& list);

// Builds a new Self from the answer's "Wireguard.Self" value (nullptr or a
// non-object: an empty record with HostIDPort 51820) and installs it in cfg,
// with the fields of cfg that some keys also set. The caller holds the
// configuration lock for writing.
void ApplySelf(const Json* self, models::Config& cfg);

// The hub servers of "Wireguard.Servers" (no list: none). ConnectedHub of
// each is now.
std::vector<models::Peer> BuildServers(const Json* servers, Time now);

// What the peer merge reads besides the answer.
struct PeerContext {
  std::string network;    // Wireguard.Network
  models::Routes routes;  // for the gateway routes
  Time now;
};

// The peers of "Wireguard.Peers" (no list: none) merged onto stored by
// public key (stored is taken apart: its peers move into the result). Reads
// each peer's state from states and writes its IsAliveWGHub there (creating
// an empty state for a peer without one).
std::vector<models::Peer> MergePeers(const Json* peers, std::vector<models::Peer> stored, const PeerContext& ctx,
                                     stores::PeerStateManager& states);

// The rules that pick a peer's endpoint and allowed networks from its
// connection state live in intern/peerplan (AnswerEndpoint,
// computeAllowedIPs); MergePeers applies them.

}  // namespace palvenor::central
