// One HTTP exchange through libcurl with the settings shared by the HTTP
// tools and the connection-test client. Internal to the netwk package.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "intern/netwk/http.h"

namespace palvenor::netwk::internal {

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{};          // whole exchange
  std::chrono::nanoseconds connect_timeout{};  // TCP (and TLS) set-up
  std::chrono::milliseconds expect_continue{std::chrono::seconds(1)};
  std::size_t max_body = kMaxResponseBody;
};

struct TransferOutcome {
  // Set when the request could not be built (bad URL); nothing was sent.
  std::optional<Error> build_error;
  // Set when the exchange failed; with headers_done it failed in the body.
  std::optional<Error> error;
  bool headers_done = false;  // a final status line and all headers arrived
  std::chrono::steady_clock::time_point headers_at{};
  long status = 0;
  HeaderList headers;
  std::string body;
};

TransferOutcome Perform(const TransferRequest& transfer);

// Adds name: value unless a header of that name is present already.
void AddHeaderIfAbsent(HeaderList& headers, std::string_view name, std::string value);

}  // namespace palvenor::netwk::internal
