/*
 * Checks the one-shot GET and the IPv4-only client against plain HTTP servers running in the same
 * process. A test typically builds a server from a handler, makes a call, then compares the body
 * or error text and the request as the server recorded it. The prefix of an error tells the stage
 * that failed: building the request, getting an answer, or reading the body. The cancel switch is
 * shared by the whole process, so the test that sets it clears it again before its last request.
 */
#include "intern/httpclient/http.h"

#include <thread>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/httpclient/testing/http_server.h"

namespace palvenor::httpclient {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::SeenRequest;
using namespace std::chrono_literals;

// With a start position of 0, rfind can match at the very beginning and nowhere else, so the rest
// of s is not scanned.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST(HTTPGetWithTimeout, ReturnsTheBodyAndSendsTheFixedHeaders) {
  LoopbackHTTPServer srv([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "hello peer"); });
  auto got = HTTPGetWithTimeout(srv.url("/"), 2s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "hello peer");
  // The server stores a request before it answers, so the entry is sure to be there once the GET
  // has returned.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Palvenor-Client/" + paths::Version());
  EXPECT_EQ(reqs[0].Header("Connection"), "close");
}

TEST(HTTPGetWithTimeout, ErrorTexts) {
  LoopbackHTTPServer srv([](const SeenRequest& r) -> std::optional<std::string> {
    if (r.target == "/missing") return LoopbackHTTPServer::Response(404, "404 page not found");
    // The target of this redirect would get 200 "ok" from the last line of the handler, so a
    // client that followed it would succeed and the test would notice.
    if (r.target == "/moved") return LoopbackHTTPServer::Response(302, "", "Location: /elsewhere\r\n");
    // The head promises 100 bytes but only 10 follow before the server closes. The status and
    // headers are complete by then, which puts the failure in the body step.
    if (r.target == "/cut") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    return LoopbackHTTPServer::Response(200, "ok");
  });
  auto missing = HTTPGetWithTimeout(srv.url("/missing"), 2s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "non-200 status code: 404");

  // Redirects are reported, never followed.
  auto moved = HTTPGetWithTimeout(srv.url("/moved"), 2s);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "non-200 status code: 302");
  // One request for /missing and one for /moved; a third would mean that the redirect had been
  // followed.
  EXPECT_EQ(srv.requests().size(), 2u);

  auto cut = HTTPGetWithTimeout(srv.url("/cut"), 2s);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(StartsWith(cut.error().text(), "reading response body: ")) << cut.error().text();

  // The bracket is never closed, so the URL cannot be parsed and the call fails before anything is
  // dialled.
  auto bad_url = HTTPGetWithTimeout("http://[::1", 2s);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(StartsWith(bad_url.error().text(), "creating request: ")) << bad_url.error().text();

  // This URL is well formed, so it passes the building step and is turned down in the next one,
  // with the scheme quoted in the text.
  auto scheme = HTTPGetWithTimeout("file:///etc/passwd", 2s);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "executing request: unsupported protocol scheme \"file\"");
}

TEST(HTTPGetWithTimeout, RefusedConnectionFailsInTheSendStep) {
  int port;
  {
    // The server lives just long enough to be given a free port. Its destructor closes the
    // listening socket at the end of this block, so the GET below finds nobody listening there.
    LoopbackHTTPServer srv([](const SeenRequest&) { return std::string(); });
    port = srv.port();
  }
  auto got = HTTPGetWithTimeout("http://127.0.0.1:" + std::to_string(port) + "/", 2s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(StartsWith(got.error().text(), "executing request: ")) << got.error().text();
}

TEST(HTTPGetWithTimeout, SilentServerFailsWithinTheLimit) {
  // Returning nullopt leaves the connection open without an answer, so the client's own limit has
  // to end the call.
  LoopbackHTTPServer srv([](const SeenRequest&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto got = HTTPGetWithTimeout(srv.url("/"), 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(StartsWith(got.error().text(), "executing request: ")) << got.error().text();
  // The lower bound shows that the call really waited for its 400 ms limit and did not fail early
  // for another reason; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
}

TEST(HTTPGetWithTimeout, IPv6OnlyTargetFailsToDial) {
  // Unlike the unclosed address in ErrorTexts, this URL is valid. It fails while connecting,
  // because an IPv4-only client has no way to reach an IPv6 literal.
  auto got = HTTPGetWithTimeout("http://[::1]:9/", 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(StartsWith(got.error().text(), "executing request: ")) << got.error().text();
}

TEST(HTTPClient, LimitsFollowTheOverallTimeout) {
  // The dial limit is half the overall one up to a cap: 15 s gives 7.5 s, while 30 s would give 15
  // s and is held at 10 s.
  struct Case {
    std::chrono::milliseconds overall, dial;
  } cases[] = {{5s, 2500ms}, {10s, 5s}, {15s, 7500ms}, {30s, 10s}};
  for (const auto& c : cases) {
    auto client = CreateIPv4OnlyClientWithTimeout(c.overall);
    EXPECT_EQ(client.timeout(), c.overall);
    EXPECT_EQ(client.dial_timeout(), c.dial) << c.overall.count();
  }
}

TEST(HTTPClient, PostReturnsAnyStatusWithItsBody) {
  // The body is echoed inside a 500 answer, so one exchange proves that the request body arrived
  // and that an error status still comes back as a response.
  LoopbackHTTPServer srv([](const SeenRequest& r) {
    return LoopbackHTTPServer::Response(500, "echo:" + r.body, "X-Reply: yes\r\n");
  });
  auto client = CreateIPv4OnlyClientWithTimeout(5s);
  HTTPRequest req;
  req.method = "POST";
  req.url = srv.url("/api/ping");
  // User-Agent and Connection are left out on purpose here: the checks at the end expect the
  // client to have added them.
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto got = client.Do(req);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, R"(echo:{"a":1})");
  EXPECT_EQ(got->Header("x-reply"), "yes");
  auto seen = srv.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(seen.Header("Content-Length"), "7");
  EXPECT_EQ(seen.Header("User-Agent"), UserAgent());
  EXPECT_EQ(seen.Header("Connection"), "close");
}

TEST(HTTPClient, HeaderValuesCannotCarryLineBreaks) {
  LoopbackHTTPServer srv([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, ""); });
  HTTPRequest req;
  req.url = srv.url("/");
  // Sent as it stands, this value would end its own line and put a second header, X-Injected, on
  // the wire.
  req.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
  auto got = CreateIPv4OnlyClientWithTimeout(5s).Do(req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(StartsWith(got.error().text(), "creating request: ")) << got.error().text();
  // The count goes up at accept, before anything is read, so zero means that the client did not
  // even connect.
  EXPECT_EQ(srv.connections(), 0);
}

TEST(HTTPClient, OversizedBodyIsRefused) {
  // One byte over the limit: 16 MiB is 16777216 bytes, so this is 16777217. The string is declared
  // before the server because the handler refers to it from the server's thread.
  const std::string big(kMaxResponseBody + 1, 'x');
  LoopbackHTTPServer srv([&](const SeenRequest&) { return LoopbackHTTPServer::Response(200, big); });
  auto got = CreateIPv4OnlyClientWithTimeout(10s).Do(HTTPRequest{"GET", srv.url("/"), {}, std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_TRUE(StartsWith(got.error().text(), "reading response body: ")) << got.error().text();
}

// A cancel ends a request that waits on a silent server long before its
// limit, and refuses new ones until requests are allowed again.
TEST(HTTPClient, CancelEndsAHungRequestAndRefusesNewOnes) {
  LoopbackHTTPServer srv([](const SeenRequest&) { return std::nullopt; });
  auto client = CreateIPv4OnlyClientWithTimeout(30s);
  HTTPRequest req{.method = "POST", .url = srv.url("/api/client/get/config/x"), .headers = {}, .body = "{}"};
  // Do blocks this thread, so the cancel has to come from another one; the 300 ms give the request
  // time to reach the server and hang there.
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    CancelRequests();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = client.Do(req);
  auto took = std::chrono::steady_clock::now() - start;
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "executing request: request cancelled");
  // 300 ms before the cancel plus about a second for it to be noticed, with some slack; far below
  // the 30 s limit.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(RequestsCancelled());

  start = std::chrono::steady_clock::now();
  auto refused = HTTPGetWithTimeout(srv.url("/"), 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "executing request: request cancelled");
  // Refused at once, far inside the request's 30 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The cancel stays in force until this call, for every later request in the process.
  AllowRequests();
  // A second server is needed because the first one never answers.
  LoopbackHTTPServer ok([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "fine"); });
  auto again = HTTPGetWithTimeout(ok.url("/"), 5s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "fine");
}

}  // namespace
}  // namespace palvenor::httpclient
