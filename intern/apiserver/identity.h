// The "/" route of the host API: who this host is. Peers read the GUID from
// it over the tunnel (identity checks, the connection test's test-back) and
// the desktop program reads it at launch.
#pragma once

#include <string>
#include <string_view>

#include "intern/apiserver/answer.h"
#include "intern/models/config.h"

namespace palvenor::apiserver {

// The most of a POST body to "/" that is read; the rest is dropped.
inline constexpr std::size_t kIdentityBodyLimit = 1024;

// "<GUID> <greeting>\n".
std::string IdentityText(const models::Config& cfg);

// The "/" handler: GET answers the identity text; POST too, after checking a
// body longer than 10 bytes with CheckPeerAnnouncement; other
// methods 405 "Method not allowed". body is what was read (at most 1024
// bytes); body_error is set when the body could not be read.
Answer HostIDHandler(std::string_view method, const models::Config& cfg, std::string_view body,
                     bool body_error = false);

// A peer's announcement {"NodeID", "GUID"} posted to "/".
struct PeerIDdata {
  std::string NodeID;
  std::string GUID;
};

// Checks a posted PeerIDdata; an invalid one is logged as a warning. A valid
// one changes nothing.
void CheckPeerAnnouncement(std::string_view body);

}  // namespace palvenor::apiserver
