// The identity check against real responders on 127.0.0.1: a host API
// identity answer served over HTTP, and the tunnel identity responder with
// the loopback interface standing in for the tunnel.
#include "intern/connectivity/identity_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/apiserver/host_greeting.h"
#include "intern/httpclient/testing/http_server.h"
#include "pkg/connproxy/tunnel_id.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::SeenRequest;

// Each case calls updateRemoteHostHTTP or checkTunnelIdentity against servers in the test process
// and judges three things: the return value, the captured log text and the number of requests the
// HTTP server saw. IdentityServer is the HTTP side and gives the same 200 answer to whatever is
// asked. The TunnelIdentity fixture adds the tunnel responder and counts the checks sent to it, so
// a case can tell which of the two forms ran. Where HTTP must stay unused, its server is left
// empty of requests or its port is closed.
LoopbackHTTPServer IdentityServer(std::string body) {
  return LoopbackHTTPServer([body](const SeenRequest&) { return LoopbackHTTPServer::Response(200, body); });
}

// A TCP port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // The port stays zero from the initialiser, so bind lets the kernel pick a free one. The socket
  // is closed without listen, so a connection to that port is refused at once instead of timing
  // out.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // getsockname reads len as the buffer size before it writes the address, so len must be set
  // first.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST(HTTPIdentity, AnswerTable) {
  const std::string greeting(apiserver::kHostGreeting);
  // The wrong greeting in the table, "hello-there-xyz", also has 15 characters. This assertion
  // keeps the lengths equal, so that row fails on the text and not on its length.
  ASSERT_EQ(greeting.size(), 15u);
  struct Case {
    std::string body;
    std::string expected;
    bool ok;
  } cases[] = {
      {kPeerGUID + " " + greeting + "\n", kPeerGUID, true},
      {kOtherGUID + " " + greeting + "\n", kPeerGUID, false},  // a reused address: another node
      {kPeerGUID + "\n", kPeerGUID, false},                    // no greeting: not one of ours
      {kPeerGUID + " hello-there-xyz\n", kPeerGUID, false},
      {"", kPeerGUID, false},
      {" " + greeting + "\n", "", false},  // an empty expectation never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server for each row starts the request count at zero, so the check for exactly one
    // request covers this row alone, including the rows that are refused.
    auto server = IdentityServer(c.body);
    EXPECT_EQ(updateRemoteHostHTTP("127.0.0.1", server.port(), c.expected, "alpha", std::chrono::seconds(2)), c.ok);
    // Fatal on purpose: the next line indexes the first request and needs it to exist.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/");
  }
}

TEST(HTTPIdentity, LogLines) {
  LogCapture log;
  auto foreign = IdentityServer(kOtherGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1", foreign.port(), kPeerGUID, "alpha", std::chrono::seconds(2)));
  EXPECT_TRUE(log.Has("alpha - not part of this network at 127.0.0.1: " + kOtherGUID)) << log.All();
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1", ClosedPort(), kPeerGUID, "alpha", std::chrono::seconds(2)));
  EXPECT_TRUE(log.Has("alpha - no response from 127.0.0.1 after ")) << log.All();
  // Same server and same answer as the first call; only the name is empty. The different wording
  // in the log therefore comes from the missing name.
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1", foreign.port(), kPeerGUID, "", std::chrono::seconds(2)));
  EXPECT_TRUE(log.Has("unknown - peer at 127.0.0.1 is not part of this network: " + kOtherGUID)) << log.All();
  // The log must name the status code, so a 500 is reported as such and not as a body without a
  // greeting.
  auto broken = LoopbackHTTPServer([](const SeenRequest&) { return LoopbackHTTPServer::Response(500, "x"); });
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1", broken.port(), kPeerGUID, "alpha", std::chrono::seconds(2)));
  EXPECT_TRUE(log.Has("alpha - failed at 127.0.0.1: non-200 status code: 500")) << log.All();
}

TEST(HTTPIdentity, OnlyAddressLiteralsReachTheURL) {
  // The body holds the expected GUID and the greeting, so neither refusal below can be blamed on a
  // wrong answer.
  auto server = IdentityServer(kPeerGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1/evil?", server.port(), kPeerGUID, "alpha", std::chrono::seconds(2)));
  EXPECT_FALSE(updateRemoteHostHTTP("127.0.0.1", 0, kPeerGUID, "alpha", std::chrono::seconds(2)));
  EXPECT_TRUE(server.requests().empty());
}

// The tunnel form against a real responder, reached over loopback.
class TunnelIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    connproxy::TunnelIDOptions o;
    // Port 0 lets the system choose; the hook below asks the started server for the real number.
    o.port = 0;
    o.guid = kPeerGUID;
    o.tunnel_if = "lo";
    server_ = std::make_unique<connproxy::TunnelIDServer>(o);
    ASSERT_TRUE(server_->Start());
    // The operation has no port parameter, so the hook adds the test responder's. It counts before
    // it checks, so a failed check counts too.
    f_.ops.tunnel_id_check = [this](const std::string& host, const std::string& own, const std::string& expected,
                                    Duration timeout) {
      ++tunnel_checks_;
      return connproxy::TunnelIDCheck(host, server_->Port(), own, expected, timeout);
    };
  }
  // googletest runs this even when the assertion in SetUp failed. The server object is made before
  // that assertion, so the pointer is set here.
  void TearDown() override {
    server_->Stop();
    server_->Wait();
  }
  ConnFixture f_;
  std::unique_ptr<connproxy::TunnelIDServer> server_;
  int tunnel_checks_ = 0;
};

TEST_F(TunnelIdentity, PeerWithTunnelIdentityIsAskedOverUDPOnly) {
  LogCapture log;
  // This answer would pass as well, so only the empty request list at the end proves that HTTP was
  // not used.
  auto http = IdentityServer(kPeerGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
  auto peer = ConnFixture::Peer();
  peer.Capabilities = "probe,peerid";
  f_.AddPeer(peer);
  EXPECT_TRUE(checkTunnelIdentity("127.0.0.1", http.port(), kPeerGUID, "alpha", kHTTPIDTimeout, f_.ops));
  EXPECT_TRUE(log.Has("alpha - tunnel id ok at 127.0.0.1"));
  EXPECT_EQ(tunnel_checks_, 1);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(TunnelIdentity, ForeignGUIDFailsWithoutHTTPFallback) {
  LogCapture log;
  // The HTTP answer would pass; it must not be asked.
  auto http = IdentityServer(kOtherGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
  auto other = ConnFixture::Peer("beta");
  // The responder was started with kPeerGUID, so expecting kOtherGUID gives the mismatch.
  other.GUID = kOtherGUID;
  other.Capabilities = "peerid";
  f_.AddPeer(other);
  EXPECT_FALSE(checkTunnelIdentity("127.0.0.1", http.port(), kOtherGUID, "beta", kHTTPIDTimeout, f_.ops));
  EXPECT_TRUE(log.Has("beta - tunnel id failed at 127.0.0.1: GUID mismatch")) << log.All();
  EXPECT_EQ(tunnel_checks_, 1);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(TunnelIdentity, HubServersAreFoundToo) {
  auto hub = ConnFixture::Peer("hub");
  hub.NodeType = "Server";
  hub.Version = "1.3.1";  // cloaking versions run the responder unannounced
  // The record goes into the server list and not the peer list, and no capability is set here.
  // With a closed HTTP port, success can only come from the tunnel check.
  f_.cfg.Wireguard.Servers->push_back(hub);
  EXPECT_TRUE(checkTunnelIdentity("127.0.0.1", ClosedPort(), kPeerGUID, "hub", kHTTPIDTimeout, f_.ops));
  EXPECT_EQ(tunnel_checks_, 1);
}

TEST_F(TunnelIdentity, HTTPFormWhenTunnelIdentityIsNotUsable) {
  auto http = IdentityServer(kPeerGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
  struct Case {
    const char* what;
    std::string caps;
    std::string own_guid;
    bool listed;
  } cases[] = {
      {"no capability", "probe", kSelfGUID, true},
      {"own GUID unknown", "peerid", "", true},
      {"record not found", "peerid", kSelfGUID, false},
  };
  // One HTTP server serves the whole table, so its count grows with each row: 1, 2, 3.
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f_.cfg.GUID = c.own_guid;
    // Drops the peer of the row before; otherwise the "record not found" row would still find one.
    f_.cfg.Wireguard.Peers->clear();
    auto peer = ConnFixture::Peer();
    peer.Capabilities = c.caps;
    if (c.listed) f_.AddPeer(peer);
    EXPECT_TRUE(checkTunnelIdentity("127.0.0.1", http.port(), kPeerGUID, "alpha", kHTTPIDTimeout, f_.ops));
    EXPECT_EQ(http.requests().size(), static_cast<size_t>(++requests));
  }
  EXPECT_EQ(tunnel_checks_, 0);
}

}  // namespace
}  // namespace palvenor::connectivity
