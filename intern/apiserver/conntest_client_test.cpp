/*
 * Runs the client against a loopback HTTP server that gives canned replies, and checks the exact
 * bytes sent and the exact error text returned. Each test starts its own server, passes its port
 * to the client and afterwards reads the recorded requests or connection count. No WireGuard
 * device or real peer is involved.
 */
#include "intern/apiserver/conntest_client.h"

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/httpclient/testing/http_server.h"

namespace palvenor::apiserver {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::SeenRequest;
using namespace std::chrono_literals;

// A separate copy of the client's wording, so that changing the text there makes these tests fail.
const char* kOlder = "peer appears to be running older software without bilateral testing support";

TEST(ConnTestClient, EnableTestSendsTheRecordAndReadsTheAnswer) {
  LoopbackHTTPServer srv([](const SeenRequest&) {
    return LoopbackHTTPServer::Response(
        200, R"({"GUID":"peer-guid","Status":"enabled","Message":"test mode on","Extra":[1,2]})",
        "Content-Type: application/json\r\n");
  });
  auto r = EnableTest("127.0.0.1", srv.port(), "alpha.grp.node1", "my-guid", "direct", 30);
  ASSERT_TRUE(r.ok()) << r.error->text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->GUID, "peer-guid");
  EXPECT_EQ(r.response->Status, "enabled");
  EXPECT_EQ(r.response->Message, "test mode on");
  EXPECT_EQ(r.response->Error, "");

  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/conntest");
  // Compared as a whole string, which pins the key order as well as the values, and shows that
  // empty Params are left out.
  EXPECT_EQ(seen.body, R"({"NodeID":"alpha.grp.node1","GUID":"my-guid","TestType":"direct","Enable":true,"Duration":30})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("Content-Length"), std::to_string(seen.body.size()));
  EXPECT_EQ(seen.Header("Connection"), "close");
  EXPECT_EQ(seen.Header("User-Agent"), "Palvenor-Client/" + paths::Version());
  // The client sets Expect to an empty value, which must keep the header off the wire, not send it
  // blank.
  EXPECT_FALSE(seen.Header("Expect"));
}

TEST(ConnTestClient, DisableTestLeavesOutDurationAndParams) {
  LoopbackHTTPServer srv([](const SeenRequest&) {
    return LoopbackHTTPServer::Response(200, R"({"GUID":"g","Status":"ok","Message":""})");
  });
  auto r = DisableTest("127.0.0.1", srv.port(), "alpha.grp.node1", "my-guid", "local");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(srv.requests().at(0).body, R"({"NodeID":"alpha.grp.node1","GUID":"my-guid","TestType":"local","Enable":false})");
}

TEST(ConnTestClient, ParamsAreSentWhenGiven) {
  // An empty object is a valid answer: it decodes to a record with empty fields and no error.
  LoopbackHTTPServer srv([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "{}"); });
  nlohmann::ordered_json params = {{"port", 51820}};
  auto r = ConnTestRequest("127.0.0.1", srv.port(), 2s, "n", "g", "direct", true, 0, params);
  ASSERT_TRUE(r.ok());
  // A zero duration is dropped even when enabling, so Params directly follows Enable.
  EXPECT_EQ(srv.requests().at(0).body, R"({"NodeID":"n","GUID":"g","TestType":"direct","Enable":true,"Params":{"port":51820}})");
}

// The cases fall into three groups: answers that do not fit the protocol and are blamed on an
// older peer, answers that are empty, cut off or nested too deeply and keep the decoder's error,
// and a non-200 answer whose record is handed over beside the error.
TEST(ConnTestClient, AnswerErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_error;
    bool want_record;
  } cases[] = {
      {"plain not-found page", LoopbackHTTPServer::Response(404, "404 page not found\n"), kOlder, false},
      {"html page", LoopbackHTTPServer::Response(200, "<html>hi</html>"), kOlder, false},
      {"wrong field type", LoopbackHTTPServer::Response(200, R"({"Status":5})"), kOlder, false},
      {"array", LoopbackHTTPServer::Response(200, "[1]"), kOlder, false},
      {"bad last byte", LoopbackHTTPServer::Response(200, "{x"), kOlder, false},
      {"cut-off literal", LoopbackHTTPServer::Response(200, R"({"GUID":tr)"), "decoding response: unexpected EOF",
       false},
      {"empty body", LoopbackHTTPServer::Response(200, ""), "decoding response: EOF", false},
      {"deeply nested", LoopbackHTTPServer::Response(200, std::string(10'000, '[') + std::string(10'000, ']')),
       "decoding response: JSON nested deeper than 64 levels", false},
      {"cut-off body", LoopbackHTTPServer::Response(200, R"({"GUID":"g","Sta)"), "decoding response: unexpected EOF",
       false},
      {"405 with record",
       LoopbackHTTPServer::Response(405, R"({"GUID":"g","Status":"error","Message":"method not allowed"})"),
       "non-200 status code: 405, message: method not allowed", true},
  };
  for (const auto& c : cases) {
    // One server per case; the handler refers to the loop variable, so the server must end within
    // the same iteration.
    LoopbackHTTPServer srv([&](const SeenRequest&) { return c.reply; });
    auto r = ConnTestRequest("127.0.0.1", srv.port(), 2s, "n", "g", "direct", true, 10);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->text(), c.want_error) << c.name;
    EXPECT_EQ(r.response.has_value(), c.want_record) << c.name;
    if (c.want_record) {
      EXPECT_EQ(r.response->Status, "error");
    }
  }
}

// Covers a name, a literal with a path attached, a literal with a port attached and an empty
// string; each must fail as a whole instead of being trimmed to a usable address.
TEST(ConnTestClient, HostMustBeAnAddress) {
  LoopbackHTTPServer srv([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "{}"); });
  for (const char* host : {"localhost", "127.0.0.1/evil?", "127.0.0.1:80", ""}) {
    auto r = ConnTestRequest(host, srv.port(), 2s, "n", "g", "direct", true, 0);
    ASSERT_TRUE(r.error) << host;
    EXPECT_EQ(r.error->text().rfind("creating request: ", 0), 0u) << r.error->text();
  }
  // No connection at all proves that the check comes before the transfer.
  EXPECT_EQ(srv.connections(), 0);
}

TEST(ConnTestClient, RefusedAndSilentPeers) {
  int port;
  {
    // Lives only for this block: it yields a port number that was just in use and has no listener
    // once the block ends.
    LoopbackHTTPServer gone([](const SeenRequest&) { return std::string(); });
    port = gone.port();
  }
  auto refused = ConnTestRequest("127.0.0.1", port, 2s, "n", "g", "direct", true, 0);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text().rfind("executing request: ", 0), 0u) << refused.error->text();

  // This server accepts the request but sends nothing back, so only the client's own limit can end
  // the call.
  LoopbackHTTPServer silent([](const SeenRequest&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto r = ConnTestRequest("127.0.0.1", silent.port(), 500ms, "n", "g", "direct", true, 0);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  // No headers ever arrived, so the time-out is reported under the transfer stage and not as the
  // plain "request timed out" used for late headers.
  EXPECT_EQ(r.error->text().rfind("executing request: ", 0), 0u) << r.error->text();
  // The lower bound sits a little below the 500 ms limit to allow for timer rounding, and the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace palvenor::apiserver
