// Questions about peers and settings that many parts ask, answered in one
// place. The capability and online tests are members of Peer and Self
// (config.h); the settings queries that read the live configuration are on
// the configuration manager (intern/config/manager.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "pkg/jsonfields/jsonfields.h"
#include "pkg/services/services.h"

namespace palvenor::models {

inline constexpr int64_t kMinTunnelMTU = 1280;
inline constexpr int64_t kMaxTunnelMTU = 1420;
// Seconds since the hub last saw a peer within which it counts as online.
inline constexpr int64_t kOnlineWindowSeconds = 300;
// A hub handshake (LastHandshakeHub) at most this many seconds old counts as
// the peer being alive at the hub (the peer state's IsAliveWGHub).
inline constexpr int64_t kHubAliveSeconds = 240;

// A version text "major.minor.patch[...]" is 1.3.1 or later, the first
// version whose agents cloak, answer probes and run the identity responder
// without announcing it. Fewer than three parts is not.
bool VersionAtLeast131(std::string_view version);

// The MTU to apply for a configured value: the value when it lies in
// 1280..1420, else 1280 (so 0, "the default", gives 1280).
int64_t EffectiveTunnelMTU(int64_t configured);

// A user's MTU text: "default" or "auto" (any case, blanks trimmed) give 0,
// a decimal number in 1280..1420 gives itself; anything else fails with
// "mtu must be 1280 to 1420, or 'default'".
Result<int64_t> ParseTunnelMTU(std::string_view text);

// Service port definitions from a generic JSON value as the central server
// sends it: the valid definitions of a list of {"Port","Proto","Label"}
// objects, in order. nullopt (not an empty list) for an absent value, a
// value that is not such a list, or a list without a valid definition.
std::optional<std::vector<services::Def>> ParsePortDefs(const jsonfields::Json* value);

}  // namespace palvenor::models
