// This node's record, the hub servers and the peers, built from the generic
// JSON values of a configuration download's answer.
//
// This node and the hub servers are built new on every download. Peers are
// merged onto the stored peer with the same public key, so a field the
// server leaves out keeps its stored value. The records hold what the
// server sent and nothing decided from a peer's connection state or the
// time of the download: the same answer gives the same records. Every
// problem with one record costs only that record or field and is logged
// (area "sync").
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
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {

using jsonfields::Json;

// The host API port, the default of every HostIDPort.
inline constexpr int64_t kHostIDPort = 51820;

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

// The hub servers of "Wireguard.Servers" (no list: none). The answer gives
// no hub connection time for a hub, so ConnectedHub stays zero (a hub
// counts as online; the time of the download is no fact about the hub and
// would make every answer's record a new one).
std::vector<models::Peer> BuildServers(const Json* servers);

// The peers of "Wireguard.Peers" (no list: none) merged onto stored by
// public key (stored is taken apart: its peers move into the result).
// Endpoint is the answer's "Endpoint" (peerplan::AnswerEndpoint: an empty or
// undialable one keeps the stored one), AllowedIPs the answer's
// "AllowedIPs" (empty when not sent). Merging an answer onto its own result
// gives that result again (unless the answer lists a public key twice).
std::vector<models::Peer> MergePeers(const Json* peers, std::vector<models::Peer> stored);

}  // namespace palvenor::central
