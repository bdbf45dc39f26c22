// The identity check that ends every connectivity test: does traffic sent
// to this address of a peer, over the path just set up, reach that very
// peer? Peers that run the tunnel identity responder are asked on UDP 51810;
// the others through their host API's identity answer ("<GUID> <greeting>").
#pragma once

#include <cstdint>
#include <string>

#include "intern/connectivity/conn_ops.h"
#include "intern/common/time.h"

namespace palvenor::connectivity {

// Time-out of a tunnel identity check.
inline constexpr Duration kTunnelIDTimeout = std::chrono::seconds(3);
// Time-out of the HTTP identity check that the testers use.
inline constexpr Duration kHTTPIDTimeout = std::chrono::seconds(2);

// The tunnel identity check when the record of expected_guid (a peer or a
// hub server) supports it, with no HTTP fallback on failure; otherwise the
// HTTP identity check on port.
bool checkTunnelIdentity(const std::string& address, int64_t port, const std::string& expected_guid,
                         const std::string& name, Duration http_timeout, const ConnOps& ops = DefaultConnOps());

// GET "http://<address>:<port>/": true when the answer carries the host
// greeting and its first word is expected_guid.
bool updateRemoteHostHTTP(const std::string& address, int64_t port, const std::string& expected_guid,
                          const std::string& name, Duration timeout);

}  // namespace palvenor::connectivity
