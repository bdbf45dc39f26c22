// One- and two-sided tests against a real host API stand-in on 127.0.0.1
// (identity answer and "/conntest"), with signalling and WireGuard writes
// recorded by the fixture and every settle wait in virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/connectivity/connectivity_tester.h"
#include "intern/apiserver/host_greeting.h"
#include "intern/httpclient/testing/http_server.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::SeenRequest;

// The peer's host API: its identity answer and "/conntest" answered with
// the given GUID and status.
class HostAPI {
 public:
  // The handler captures both values by copy because it outlives the constructor's parameters. The
  // identity answer carries kPeerGUID whatever conntest_guid is, so a case can have a wrong
  // coordination reply and still a passing identity check.
  explicit HostAPI(std::string conntest_guid = kPeerGUID, int conntest_status = 200)
      : server_([conntest_guid, conntest_status](const SeenRequest& r) -> std::optional<std::string> {
          if (r.target == "/") {
            return LoopbackHTTPServer::Response(200, kPeerGUID + " " + std::string(apiserver::kHostGreeting) + "\n");
          }
          nlohmann::json a = {{"GUID", conntest_guid}, {"Status", "accepted"}, {"Message", "test mode on"}};
          return LoopbackHTTPServer::Response(conntest_status, a.dump());
        }) {}
  int port() const { return server_.port(); }
  // The "Enable" flags of the "/conntest" requests, in order.
  std::vector<bool> conntest() const {
    std::vector<bool> out;
    for (const auto& r : server_.requests()) {
      // The identity checks go to the same server with target "/" and are left out of the list.
      if (r.target != "/conntest") continue;
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["GUID"], kSelfGUID);
      EXPECT_EQ(j["TestType"], "direct");
      out.push_back(j["Enable"].get<bool>());
      // The length of the window belongs to the request that turns the test on, so it is checked
      // for that one alone. The EXPECT macros do not stop the function, and a mismatch still
      // leaves the list complete.
      if (j["Enable"].get<bool>()) {
        EXPECT_EQ(j["Duration"], 10);
      }
    }
    return out;
  }

 private:
  LoopbackHTTPServer server_;
};

// One loopback server plays both roles: SecureIP leads the identity check to it and HostIDPort
// gives its port, so coordination and identity check reach the same HostAPI.
models::Peer LoopPeer(const HostAPI& api, std::string version) {
  auto p = ConnFixture::Peer();
  p.SecureIP = "127.0.0.1";
  p.HostIDPort = api.port();
  p.Version = std::move(version);
  return p;
}

TEST(PeerVersion, Capabilities) {
  struct Case {
    std::string version;
    bool bilateral, signal;
  } cases[] = {
      {"", false, false},         {"abc", false, false},     {"1.2", false, false},
      {"1.2.3", false, false},    {"1.2.4", true, false},    {"1.2.5", true, false},
      {"1.2.6-rc1", true, false}, {"1.2.6", true, true},     {"v1.2.6", true, true},
      {"1.10.0", true, true},     {"2.0.0+b7", true, true},  {"1.2.x", false, false},
      {"1.2.6.1", false, false},  {"-1.2.6", false, false},
  };
  for (const auto& c : cases) {
    models::Peer p;
    p.Version = c.version;
    EXPECT_EQ(isBilateralCapable(p), c.bilateral) << c.version;
    EXPECT_EQ(isSignalCapable(p), c.signal) << c.version;
  }
}

// Which way the two-sided direct test goes for each peer version, with the
// signalling channel up and a peer that accepts and confirms everything.
TEST(BilateralTest, VersionTable) {
  enum Mode { kUnilateral, kHostAPI, kSignal };
  struct Case {
    std::string version;
    Mode mode;
  } cases[] = {
      {"", kUnilateral},       {"1.1", kUnilateral},   {"nightly", kUnilateral}, {"1.2.3", kUnilateral},
      {"1.2.4", kHostAPI},     {"1.2.5", kHostAPI},    {"1.2.6-rc1", kHostAPI},  {"1.2.6", kSignal},
      {"1.3.3", kSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + c.version);
    // A new fixture and server for each version, so that the recorded writes, pings and sleeps
    // belong to one case.
    ConnFixture f;
    HostAPI api;
    // Signalling is up in all cases, so the version alone decides the way taken.
    f.signal_up = true;
    f.signal_accepts = true;
    auto peer = LoopPeer(api, c.version);
    ConnectivityTester t(f.ops);
    EXPECT_TRUE(t.TestDirectWithBilateral(peer, DirectList(peer)));
    // The WireGuard write is the same for every mode; the modes differ in how the peer is told and
    // how long the test waits.
    EXPECT_EQ(f.writes, (std::vector<Write>{{kPeerKey, {"127.0.0.1/32"}, true}}));
    // The host API request comes with a ping of its own while it is under way.
    EXPECT_EQ(f.pings.size(), c.mode == kHostAPI ? 2u : 1u);
    switch (c.mode) {
      case kUnilateral:
        EXPECT_TRUE(api.conntest().empty());
        EXPECT_TRUE(f.signal_requests.empty());
        EXPECT_TRUE(f.sleeps.empty());  // the one-sided test has no settle time
        break;
      case kHostAPI:
        EXPECT_EQ(api.conntest(), (std::vector<bool>{true, false}));  // request, then success report
        EXPECT_TRUE(f.signal_requests.empty());
        EXPECT_TRUE(f.signal_notices.empty());
        EXPECT_EQ(f.sleeps, std::vector<Duration>{5s});
        break;
      case kSignal:
        EXPECT_TRUE(api.conntest().empty());
        EXPECT_EQ(f.signal_requests, std::vector<std::string>{"acct.user.alpha/direct"});
        EXPECT_EQ(f.signal_notices, std::vector<std::string>{"acct.user.alpha/direct"});
        EXPECT_EQ(f.sleeps, std::vector<Duration>{5s});
        break;
    }
  }
}

TEST(BilateralTest, SignalRefusalFallsBackToTheHostAPI) {
  ConnFixture f;
  HostAPI api;
  f.signal_up = true;
  f.signal_accepts = false;
  auto peer = LoopPeer(api, "1.3.0");
  ConnectivityTester t(f.ops);
  EXPECT_TRUE(t.TestDirectWithBilateral(peer, DirectList(peer)));
  // One request shows that signalling was tried first, and that a refusal is not retried there.
  EXPECT_EQ(f.signal_requests.size(), 1u);
  // Coordinated over the host API; the success still goes over signalling.
  EXPECT_EQ(api.conntest(), std::vector<bool>{true});
  EXPECT_EQ(f.signal_notices.size(), 1u);
}

TEST(BilateralTest, SignalDownUsesTheHostAPIAndPassesWithoutConfirmation) {
  ConnFixture f;
  HostAPI api;
  f.signal_up = false;
  // If the notice went over signalling, this setting would fail the test. The pass below shows
  // that the confirmation is not asked for while the channel is down.
  f.signal_confirms = false;
  auto peer = LoopPeer(api, "1.2.6");
  ConnectivityTester t(f.ops);
  EXPECT_TRUE(t.TestDirectWithBilateral(peer, DirectList(peer)));
  EXPECT_EQ(api.conntest(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(f.signal_notices.empty());
}

TEST(BilateralTest, UnconfirmedSignalTestFails) {
  LogCapture log;
  ConnFixture f;
  HostAPI api;
  f.signal_up = true;
  f.signal_accepts = true;
  // The peer accepts the request and its identity check passes, so the missing confirmation is the
  // only reason left for the false result.
  f.signal_confirms = false;
  auto peer = LoopPeer(api, "1.2.6");
  ConnectivityTester t(f.ops);
  EXPECT_FALSE(t.TestDirectWithBilateral(peer, DirectList(peer)));
  EXPECT_TRUE(log.Has("alpha - peer did not confirm direct test"));
}

TEST(BilateralTest, FailedCoordinationRunsUncoordinated) {
  struct Case {
    const char* what;
    std::string guid;
    int status;
    const char* line;
  } cases[] = {
      {"another node answers", kOtherGUID, 200,
       "alpha - SECURITY: Response GUID mismatch! Expected 9ee70000-0000-4000-8000-000000000002, got 07e40000"},
      {"refused with an error status", kPeerGUID, 503, "alpha - cannot coordinate bilateral testing: non-200 status code: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ConnFixture f;
    HostAPI api(c.guid, c.status);
    // Version 1.2.5 is able to do two-sided tests but not signalling, so the only coordination
    // tried is the host API request that these cases make fail.
    auto peer = LoopPeer(api, "1.2.5");
    ConnectivityTester t(f.ops);
    EXPECT_TRUE(t.TestDirectWithBilateral(peer, DirectList(peer)));  // the identity check passes
    EXPECT_TRUE(log.Has(c.line)) << log.All();
    EXPECT_TRUE(log.Has("alpha - bilateral coordination failed, using unilateral test"));
    // A single wait of 2.5 s, not 5 s, shows that the test went on as an uncoordinated one after
    // the failed request.
    EXPECT_EQ(f.sleeps, std::vector<Duration>{2500ms});
    EXPECT_EQ(api.conntest(), std::vector<bool>{true});  // no success report
  }
}

TEST(UnilateralTest, EmptyListIsTheRelayTest) {
  ConnFixture f;
  HostAPI api;
  auto peer = LoopPeer(api, "");
  // The peer has no version, but TestWithAllowedIPs does not look at it.
  ConnectivityTester t(f.ops);
  EXPECT_TRUE(t.TestWithAllowedIPs(peer, {}));
  // The false is the keepalive flag: an empty list is written with the keepalive off.
  EXPECT_EQ(f.writes, (std::vector<Write>{{kPeerKey, {}, false}}));
  EXPECT_TRUE(f.pings.empty());
  EXPECT_EQ(f.Elapsed(), Duration(0));
}

}  // namespace
}  // namespace palvenor::connectivity
