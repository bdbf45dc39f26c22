// The client's TLS options against a loopback HTTPS server whose
// certificate comes from an authority made for the test.
#include <gtest/gtest.h>

#include "intern/httpclient/http.h"
#include "intern/httpclient/testing/http_server.h"
#include "intern/httpclient/testing/https_server.h"
#include "intern/testutil/testutil.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::httpclient {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::LoopbackHTTPSServer;
using palvenor::testing::SeenRequest;
using namespace std::chrono_literals;

// Gives each test a server certificate with its authority, plus a second authority that signed
// nothing the server shows. Both sets are made for the same address, so a refusal of the second
// can only come from the authority and not from a host name mismatch.
class HTTPSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(made) << made.error().text();
    certs = *made;
    auto other = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(other) << other.error().text();
    stranger_ca = other->ca_cert_pem;
  }
  // Clients made here refuse plain http; following redirects is the one choice left to the test.
  HTTPClient Client(std::string ca, bool follow = false) {
    return HTTPClient(5s, HTTPClientOptions{.trusted_ca_pem = std::move(ca), .https_only = true,
                                            .follow_redirects = follow});
  }
  centralsim::TestCertificates certs;
  std::string stranger_ca;
};

TEST_F(HTTPSClientTest, TrustsTheGivenAuthorityOnly) {
  LoopbackHTTPSServer srv(certs.server_cert_pem, certs.server_key_pem,
                          [](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "over tls"); });
  // This is the one exchange that gets through, and the request count further down relies on that.
  auto ok = Client(certs.ca_cert_pem).Do({.url = srv.url("/x")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "over tls");

  // A certificate from another authority, and the system's store (which
  // does not know the test authority), both fail before any request.
  auto stranger = Client(stranger_ca).Do({.url = srv.url("/x")});
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().text().starts_with("executing request: ")) << stranger.error().text();
  // Default options leave the authority text empty, so the system's store decides.
  auto system = HTTPClient(5s).Do({.url = srv.url("/x")});
  ASSERT_FALSE(system);
  // The server records a request only after a completed handshake, so the two refused clients
  // leave no entry.
  EXPECT_EQ(srv.requests().size(), 1u);
  // The server notes a refused handshake after the client has hung up.
  EXPECT_TRUE(testutil::WaitUntil([&] { return srv.failed_handshakes() == 2; }, 5s)) << srv.failed_handshakes();
}

TEST_F(HTTPSClientTest, HttpsOnlyRefusesPlainURLsAndPlainRedirects) {
  LoopbackHTTPServer plain([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "plain"); });
  // The server is up and would answer 200, so the failure comes from https_only and not from a
  // dead port.
  auto direct = Client(certs.ca_cert_pem).Do({.url = plain.url("/")});
  ASSERT_FALSE(direct);
  EXPECT_EQ(plain.requests().size(), 0u);

  // The handler refers to plain, which is declared first and therefore outlives this server and
  // its thread.
  LoopbackHTTPSServer srv(certs.server_cert_pem, certs.server_key_pem, [&](const SeenRequest& r) {
    if (r.target == "/to-plain") return LoopbackHTTPServer::Response(302, "", "Location: " + plain.url("/") + "\r\n");
    // A relative Location stays on this server and on https. The body "moved" is there to show
    // whether a redirect's own body leaks into the sink.
    if (r.target == "/to-tls") return LoopbackHTTPServer::Response(301, "moved", "Location: /final\r\n");
    return LoopbackHTTPServer::Response(200, "final body");
  });
  // Redirects are allowed for this client, so https_only alone has to stop the step down to http.
  auto refused = Client(certs.ca_cert_pem, true).Do({.url = srv.url("/to-plain")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(plain.requests().size(), 0u);

  std::string streamed;
  long seen_status = 0;
  // Chunks are appended, so a leaked redirect body would show up as "movedfinal body".
  auto followed = Client(certs.ca_cert_pem, true).Stream({.url = srv.url("/to-tls")}, [&](long st, std::string_view d) {
    seen_status = st;
    streamed.append(d);
    return true;
  });
  ASSERT_TRUE(followed) << followed.error().text();
  // The result is the status of the last response, 200, not the 301 that led to it.
  EXPECT_EQ(*followed, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(streamed, "final body");

  // Without follow_redirects the redirect itself is the answer.
  auto not_followed = Client(certs.ca_cert_pem).Do({.url = srv.url("/to-tls")});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 301);
}

TEST_F(HTTPSClientTest, ASinkThatRefusesEndsTheTransfer) {
  // A body of 100000 bytes is far more than the server's single-record writes carry, so the client
  // may hang up while the server is still sending.
  LoopbackHTTPSServer srv(certs.server_cert_pem, certs.server_key_pem,
                          [](const SeenRequest&) { return LoopbackHTTPServer::Response(200, std::string(100000, 'z')); });
  auto r = Client(certs.ca_cert_pem).Stream({.url = srv.url("/")}, [](long, std::string_view) { return false; });
  ASSERT_FALSE(r);
  // The exact text matters: it tells a sink that refused from a connection that broke in the body.
  EXPECT_EQ(r.error().text(), "reading response body: body not taken");
}

}  // namespace
}  // namespace palvenor::httpclient
