// The calling side of the REST form of the two-sided connection test: asks a
// peer's host API, at "http://<address>:<port>/conntest", to enter or leave
// a connection test mode.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/apiserver/conntest_types.h"

namespace palvenor::apiserver {

// The answer of a request, and its error. With a non-200 answer that
// decoded, both are set, so that the caller can read the peer's Status and
// Message.
struct ConnTestResult {
  std::optional<ConnTestResponse> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// One request. host must be an IP address literal (the peer's tunnel or LAN
// address); it is re-printed in canonical form into the URL, so no text
// from a peer ever reaches the URL unparsed.
ConnTestResult ConnTestRequest(std::string_view host, int port, std::chrono::nanoseconds timeout,
                               std::string_view node_id, std::string_view guid, std::string_view test_type,
                               bool enable, int duration,
                               const nlohmann::ordered_json& params = nlohmann::ordered_json::object());

// Starts a test of test_type for duration seconds (10 s time-out).
ConnTestResult EnableTest(std::string_view host, int port, std::string_view node_id, std::string_view guid,
                          std::string_view test_type, int duration);

// Tells the peer that the test succeeded (10 s time-out).
ConnTestResult DisableTest(std::string_view host, int port, std::string_view node_id, std::string_view guid,
                           std::string_view test_type);

}  // namespace palvenor::apiserver
