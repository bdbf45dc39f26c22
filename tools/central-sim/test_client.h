// Small clients of the stand-in central service for tests and tools: one
// HTTP(S) request, and a websocket client of the signalling hub that collects
// what the hub sends on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::centralsim {

struct ClientTLS {
  std::string ca_cert_pem;  // the only trusted root
  std::string server_name;  // checked against the certificate; default: the host
};

struct ClientReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as received (still gzip when so sent)
};

// Sends one request and reads the answer. Fails on connection, TLS
// (including an unverifiable certificate) and protocol errors.
Result<ClientReply> SendRequest(const std::string& host, uint16_t port, const std::string& method,
                                const std::string& target, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const ClientTLS* tls = nullptr);

class HubTestClient {
 public:
  // Connects over ws, or over wss when tls is given.
  static Result<std::unique_ptr<HubTestClient>> Connect(const std::string& host, uint16_t port,
                                                        const std::string& path = "/api/client/signal",
                                                        const ClientTLS* tls = nullptr);
  ~HubTestClient();
  HubTestClient(const HubTestClient&) = delete;
  HubTestClient& operator=(const HubTestClient&) = delete;

  // Sends one envelope as a text message.
  Status Send(const nlohmann::json& envelope);
  // Sends text as it stands, for frames that are no envelope.
  Status SendText(std::string text);
  // The next message received (a JSON value; a text that is no JSON comes as
  // a JSON string), or nothing within the time-out.
  std::optional<nlohmann::json> Receive(Duration timeout);
  // Sends the authentication envelope and returns the payload of the answer.
  Result<nlohmann::json> Authenticate(const std::string& from, const std::string& hub_id,
                                      const std::string& username, const std::string& token);
  // True once the hub has closed the connection.
  bool Closed() const;

  struct Impl;

 private:
  explicit HubTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvenor::centralsim
