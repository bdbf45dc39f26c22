// One HTTP exchange through libcurl with the settings shared by the HTTP
// tools and the connection-test client; not for other callers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "intern/httpclient/http.h"

namespace palvenor::httpclient::internal {

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{};          // whole exchange
  std::chrono::nanoseconds connect_timeout{};  // TCP (and TLS) set-up
  std::chrono::milliseconds expect_continue{std::chrono::seconds(1)};
  std::size_t max_body = kMaxResponseBody;
  // PEM text of the authorities to trust in place of the system's store;
  // empty keeps the system's store.
  std::string trusted_ca_pem;
  // Only https URLs, redirects included; redirects are followed (at most
  // 10) only when follow_redirects is set.
  bool https_only = false;
  bool follow_redirects = false;
  // When set, the body of the final response is handed here chunk by chunk
  // (with that response's status) instead of being collected; false ends
  // the transfer with a write error. max_body does not apply.
  std::function<bool(long status, std::string_view data)> sink;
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
  bool sink_refused = false;  // the sink ended the transfer
};

TransferOutcome Perform(const TransferRequest& transfer);

// Adds name: value unless a header of that name is present already.
void AddHeaderIfAbsent(HeaderList& headers, std::string_view name, std::string value);

}  // namespace palvenor::httpclient::internal
