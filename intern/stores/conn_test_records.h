// Records of the two-sided connection test: the active test mode of a peer
// (carried inside its peer state) and the request and answer that peers
// exchange.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/stores/json_util.h"

namespace palvenor::stores {

// One active test mode; JSON keys equal the field names.
struct ConnTestState {
  std::string NodeID;
  std::string TestType;
  bool IsActive = false;
  std::string RequestedBy;  // GUID of the node that asked for the test
  Time StartTime;
  Time ExpiresAt;    // StartTime + Duration seconds
  int Duration = 0;  // seconds

  // Now is after ExpiresAt.
  bool IsExpired() const;
  // 0 when expired, else ExpiresAt - now.
  palvenor::Duration TimeRemaining() const;

  friend bool operator==(const ConnTestState&, const ConnTestState&) = default;
};

Json ToJson(const ConnTestState& s);
Status FromJson(const Json& j, ConnTestState& s);

// The body of a peer's test request.
struct ConnTestRequest {
  std::string NodeID;
  std::string GUID;
  std::string TestType;
  bool Enable = false;
  int Duration = 0;  // "Duration" left out when 0
  Json Params = Json::object();  // "Params" left out when empty

  friend bool operator==(const ConnTestRequest&, const ConnTestRequest&) = default;
};

Json ToJson(const ConnTestRequest& r);
Status FromJson(const Json& j, ConnTestRequest& r);

// The answer to a test request.
struct ConnTestResponse {
  std::string GUID;
  std::string Status;
  std::string Message;
  std::string Error;  // left out when empty

  friend bool operator==(const ConnTestResponse&, const ConnTestResponse&) = default;
};

Json ToJson(const ConnTestResponse& r);
palvenor::Status FromJson(const Json& j, ConnTestResponse& r);

}  // namespace palvenor::stores
