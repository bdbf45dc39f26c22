// HTTP tools over libcurl: the one-shot GET that the agent uses against
// peers' host API, and the IPv4-only client that every exchange with the
// central server is made with.
//
// Every request is HTTP/1.1 over IPv4, on a connection of its own that is
// closed after the response (no reuse between calls), with TLS certificates
// and host names verified, no proxy and no redirects followed. Only http and
// https URLs are fetched.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::httpclient {

namespace internal {
struct TransferRequest;
}

// "Palvenor-Client/<version>", the User-Agent of every request.
std::string UserAgent();

// The most response body any of these tools reads; a longer body fails the
// read rather than filling memory.
inline constexpr std::size_t kMaxResponseBody = 16u << 20;

// One GET of url within timeout (dial and whole exchange). The body on
// status 200; otherwise exactly one of "creating request: %w",
// "executing request: %w", "request timed out", "reading response body: %w",
// "non-200 status code: %d".
Result<std::string> HTTPGetWithTimeout(std::string_view url, std::chrono::nanoseconds timeout);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // User-Agent and Connection are added when absent
  std::optional<std::string> body;  // sent with Content-Length when set
};

struct HTTPResponse {
  long status = 0;
  HeaderList headers;
  std::string body;

  // The first header of this name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
};

// What a client may do beyond the defaults. Only the program's own code
// sets these; nothing from the environment or the network reaches them.
struct HTTPClientOptions {
  // PEM text of the certificate authorities to trust in place of the
  // system's store (tests that serve HTTPS with an authority of their own);
  // empty keeps the system's store. Certificates and host names are
  // verified either way.
  std::string trusted_ca_pem;
  // Refuse every URL that is not https, redirect targets included.
  bool https_only = false;
  // Follow redirects (at most 10); off by default.
  bool follow_redirects = false;
};

// Takes the body of the final response chunk by chunk, with its status;
// false ends the transfer.
using BodySink = std::function<bool(long status, std::string_view data)>;

// An IPv4-only HTTP client with fixed limits. Copyable; holds no
// connections between requests.
class HTTPClient {
 public:
  explicit HTTPClient(std::chrono::nanoseconds timeout, HTTPClientOptions options = {});

  // Sends req and reads the whole answer. Fails with "creating request: %w"
  // (bad URL), "executing request: %w" (no answer) or "reading response
  // body: %w"; any status is returned as a response.
  Result<HTTPResponse> Do(const HTTPRequest& req) const;
  // As Do, but the body goes to sink as it arrives (never held whole) and
  // the answer is the status. A sink that refuses fails the call with
  // "reading response body: body not taken".
  Result<long> Stream(const HTTPRequest& req, const BodySink& sink) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  // Half the overall limit, at most 10 s.
  std::chrono::nanoseconds dial_timeout() const { return dial_timeout_; }
  // The per-connection limits of this client. Connections are never kept
  // idle (each request closes its own), so the idle limits are upper bounds
  // that are never reached.
  static constexpr int kMaxIdleConns = 10;
  static constexpr int kMaxIdleConnsPerHost = 2;
  static constexpr int kMaxConnsPerHost = 5;
  static constexpr std::chrono::seconds kIdleConnTimeout{5};
  static constexpr std::chrono::seconds kTLSHandshakeTimeout{5};
  static constexpr std::chrono::seconds kExpectContinueTimeout{1};

 private:
  internal::TransferRequest Transfer(const HTTPRequest& req) const;

  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds dial_timeout_;
  HTTPClientOptions options_;
};

HTTPClient CreateIPv4OnlyClientWithTimeout(std::chrono::nanoseconds timeout);

// After CancelRequests every exchange of these tools that is in flight ends
// within about a second, and every new one fails at once, with "request
// cancelled", until AllowRequests. The daemon cancels when its stop begins,
// so that no call to a server holds the stop up.
void CancelRequests();
void AllowRequests();
bool RequestsCancelled();

}  // namespace palvenor::httpclient
