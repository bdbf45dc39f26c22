// Shared helpers of the central-sim tests: a small account, a server on
// 127.0.0.1:0 and JSON requests to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/central-sim/gzip.h"
#include "tools/central-sim/server.h"
#include "tools/central-sim/test_client.h"

namespace palvenor::centralsim::testing {

using nlohmann::json;

// Alice has no token and gets one through Login, while bob's is fixed for tests that skip that
// step. The account is "Acme", but addresses built from it, such as "gamma.acme", are expected in
// lower case.
inline Account TestAccount() {
  json doc = {
      {"AccountID", "Acme"},
      {"Users", {{{"Username", "alice@example.com"}, {"Password", "pw-alice"}},
                 {{"Username", "bob@example.com"}, {"Password", "pw-bob"}, {"Token", "fixed-token-bob"}}}},
      {"Network", "10.77.0.0/24"},
      {"DNSDomain", "acme.mesh"},
      {"SignalHub", "hub.acme"},
      {"Servers", {{{"Name", "hub-1"}, {"NodeID", "hub-1.acme"}, {"Endpoint", "198.51.100.1:51820"},
                    {"PublicKey", "hubkey"}, {"SecureIP", "10.77.0.1"}, {"AllowedIPs", "10.77.0.0/24"},
                    {"RelayHost", true}}}},
  };
  auto account = ParseAccount(doc);
  EXPECT_TRUE(account) << account.error().text();
  return *account;
}

// Gives each test its own server, so nodes, overrides and logins do not carry over from one test
// to the next.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(ServerOptions options) {
    // The old server goes away before the new one starts, so a test may call this again with other
    // options.
    server_.reset();
    options.listen = "127.0.0.1:0";
    auto s = Server::Start(TestAccount(), std::move(options));
    // When this fails during SetUp, GoogleTest skips the test body, which would otherwise use a
    // null server_.
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }

  ClientReply Request(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = SendRequest("127.0.0.1", server_->port(), method, path, body, headers);
    EXPECT_TRUE(r) << r.error().text();
    // A transport failure is recorded above, and the test goes on with an empty reply.
    return r ? *r : ClientReply{};
  }

  // POSTs a JSON body and decodes the (possibly gzip) JSON answer.
  json Post(const std::string& path, const json& body, int want_status = 200,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto headers_all = headers;
    headers_all.emplace_back("Content-Type", "application/json");
    ClientReply r = Request("POST", path, body.dump(), headers_all);
    EXPECT_EQ(r.status, want_status) << path << ": " << r.body;
    std::string text = r.body;
    // SendRequest stores header names in lower case, so this lookup works however the server
    // spells them.
    if (r.headers["content-encoding"] == "gzip") {
      auto plain = GzipDecompress(text);
      EXPECT_TRUE(plain);
      text = plain ? *plain : "";
    }
    // With exceptions turned off, bad JSON comes back as a discarded value and becomes a test
    // failure. This holds for error answers too: a 400 or 404 checked through Post needs a JSON
    // body.
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
  }

  std::string Login(const std::string& user = "alice@example.com", const std::string& password = "pw-alice") {
    json answer = Post("/api/client/login", {{"Username", user}, {"Password", password}});
    // An answer without a token yields an empty string, not an exception.
    return answer.value("AuthToken", "");
  }

  // Kept apart from Download so that a test can change fields, name another user or expect a
  // status other than 200.
  json DownloadBody(const std::string& guid, const std::string& token, const std::string& hostname,
                    const std::string& user = "alice@example.com") {
    return {{"Username", user},
            {"AuthToken", token},
            {"GUID", guid},
            {"Hostname", hostname},
            {"Platform", "linux amd64"},
            {"LocalIP", "192.168.1.10"},
            {"LocalEndpoint", "192.168.1.10:51821"},
            {"PublicKey", "pk-" + hostname},
            {"Version", "1.3.3"},
            {"Build", "261217.1000"},
            {"NodeType", "Client"},
            {"Capabilities", "cloak,probe,peerid,ports,coprobe"},
            {"PreviewPorts", "22"},
            {"Error", ""}};
  }

  // Sends the request as alice and expects 200, so the token has to be one of hers.
  json Download(const std::string& guid, const std::string& token, const std::string& hostname) {
    return Post(std::string(kConfigPathPrefix) + guid, DownloadBody(guid, token, hostname));
  }

  std::unique_ptr<Server> server_;
};

}  // namespace palvenor::centralsim::testing
