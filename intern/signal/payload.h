// The payloads of what the hub sends, decoded the way the handlers read
// them. Kept apart from the channel so that they can be tested and fuzzed
// without a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::signal {

// The hub's answer to hub_connect.
struct HubReadyResponse {
  bool Success = false;
  std::string NodeID;
  std::string SecureIP;
  std::string HubEndpoint;
  std::string HubPublicKey;
  std::string HubSecureIP;
  std::string Network;
  friend bool operator==(const HubReadyResponse&, const HubReadyResponse&) = default;
};

struct HubErrorResponse {
  std::string Error;
  std::string Code;
};

// The keys the dispatcher reads from a payload; other keys are ignored.
struct MessagePayload {
  std::string event, node_id, cmd, type, test_type, guid, endpoint, reason, vdev_ips;
  const jsonfields::Json* peer = nullptr;  // points into the decoded document
  int64_t peers = 0;
  int64_t listen_port = 0;
};

// False when the payload is no object or a listed key has the wrong kind.
bool DecodePayload(const jsonfields::Json& doc, MessagePayload& p);

// A hub_ready or hub_error payload. Errors: the parser's, or "unexpected
// field kinds" for no object or a listed key of the wrong kind.
Result<HubReadyResponse> DecodeHubReady(std::string_view payload);
Result<HubErrorResponse> DecodeHubError(std::string_view payload);

}  // namespace palvenor::signal
