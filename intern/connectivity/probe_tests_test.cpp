// Probe-based direct and local tests: the fixture's fake proxy answers
// probes as each case says and hands its pongs to a real waiter table;
// every wait runs in virtual time.
#include <gtest/gtest.h>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/connectivity/connectivity_tester.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Three distinct endpoints, so that the recorded probes show which were tried and in what order.
constexpr const char* kEP = "198.51.100.7:51820";
constexpr const char* kEP2 = "198.51.100.8:40000";
constexpr const char* kEP3 = "198.51.100.9:41000";

// The starting point is a peer with one candidate and a tunnel that would answer, but no probe
// answer. A test that expects a pong must add an entry to answers; without one the probe runs into
// its timeout.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    peer_ = ConnFixture::Peer();
    peer_.Capabilities = "probe,peerid";
    f_.AddPeer(peer_);
    f_.candidates[kPeerGUID] = {kEP};
    f_.tunnel_ok.insert(peer_.SecureIP);
  }
  // The direct list is built on each call, so changes a test makes to peer_ beforehand are taken
  // into account.
  bool Direct() {
    ConnectivityTester t(f_.ops);
    return t.TestDirectWithProbe(peer_, DirectList(peer_));
  }
  // The whole expected write history after one commit: a single write with keepalive on, with the
  // relay network added on request. Comparing against it also catches a second, unwanted write.
  std::vector<Write> Committed(bool relay = false) {
    std::vector<std::string> nets{"100.64.0.2/32"};
    if (relay) nets.push_back("100.64.0.0/10");
    return {{kPeerKey, nets, true}};
  }
  LogCapture log_;
  ConnFixture f_;
  models::Peer peer_;
};

TEST_F(ProbeTest, ProvenPathIsCommittedAndVerified) {
  // An empty answer means success: a pong with the probed peer's GUID and the 12 ms round trip
  // that the log line below expects.
  f_.answers[kEP] = {};
  EXPECT_TRUE(Direct());
  EXPECT_EQ(f_.probes, std::vector<std::string>{kEP});
  EXPECT_EQ(f_.writes, Committed());
  EXPECT_EQ(f_.pings, std::vector<std::string>{"100.64.0.2"});
  // One settle period and one identity check: a tunnel that answers the first time is not tested
  // again.
  EXPECT_EQ(f_.sleeps, std::vector<Duration>{5s});
  EXPECT_EQ(f_.id_checks, std::vector<std::string>{"100.64.0.2"});
  EXPECT_TRUE(log_.Has("alpha - probe: direct confirmed (rtt=12ms), committing /32")) << log_.All();
  EXPECT_TRUE(log_.Has("alpha - probe + tunnel test passed"));
  EXPECT_EQ(f_.waiters()->Pending(), 0u);
}

// The pong itself is valid but carries another node's GUID. The test must stop before the commit,
// so neither a write nor a tunnel check may appear.
TEST_F(ProbeTest, SharedNATAnswerCommitsNothing) {
  f_.answers[kEP] = {.guid = kOtherGUID};
  EXPECT_FALSE(Direct());
  EXPECT_TRUE(f_.writes.empty());
  EXPECT_TRUE(f_.id_checks.empty());
  EXPECT_TRUE(log_.Has("alpha - probe: GUID mismatch (got " + kOtherGUID + ", want " + kPeerGUID +
                            ") - likely shared NAT"))
      << log_.All();
}

TEST_F(ProbeTest, FailuresEndTheTestWithoutWrites) {
  struct Case {
    const char* what;
    std::optional<ProbeAnswer> answer;
    const char* line;
    // Virtual time used up. Silence costs the full 5 s probe wait, while a send error or a failed
    // exchange ends the test at once.
    Duration elapsed;
  } cases[] = {
      {"no pong", std::nullopt, "alpha - probe: timeout (no pong from 198.51.100.7:51820)", 5s},
      {"send error", ProbeAnswer{.kind = ProbeAnswer::kSendError}, "alpha - probe: send failed: resolve failed", 0s},
      {"failed exchange", ProbeAnswer{.success = false}, "alpha - probe: failed from 198.51.100.7:51820", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // A new fixture per case keeps writes, clock and waiters apart. The tunnel is not set up to
    // answer, since these cases must end before reaching it.
    ConnFixture f;
    f.candidates[kPeerGUID] = {kEP};
    if (c.answer) f.answers[kEP] = *c.answer;
    ConnectivityTester t(f.ops);
    EXPECT_FALSE(t.TestDirectWithProbe(peer_, DirectList(peer_)));
    EXPECT_TRUE(f.writes.empty());
    EXPECT_TRUE(log.Has(c.line)) << log.All();
    EXPECT_EQ(f.Elapsed(), c.elapsed);
    EXPECT_EQ(f.waiters()->Pending(), 0u);  // the waiter is gone either way
  }
}

// The first call finds neither a candidate nor a registered endpoint and must send nothing. The
// second falls back to the registered one, so kEP2 is the single probe recorded over both calls.
TEST_F(ProbeTest, EndpointFromTheRegisteredEntryOrNone) {
  f_.candidates.clear();
  EXPECT_FALSE(Direct());
  EXPECT_TRUE(log_.Has("alpha - probe: no endpoint in proxy for GUID " + kPeerGUID));
  EXPECT_TRUE(f_.probes.empty());
  f_.registered[kPeerGUID] = kEP2;
  f_.answers[kEP2] = {};
  EXPECT_TRUE(Direct());
  EXPECT_EQ(f_.probes, std::vector<std::string>{kEP2});
}

TEST_F(ProbeTest, WithoutProxyNothingIsProbed) {
  f_.proxy_running = false;
  // An answer is ready, so a false result can come only from the missing proxy. All three entry
  // points must check for it on their own.
  f_.answers[kEP] = {};
  ConnectivityTester t(f_.ops);
  EXPECT_FALSE(Direct());
  EXPECT_FALSE(t.TestLocalWithProbe(peer_, DirectList(peer_)));
  EXPECT_FALSE(t.TestDirectWithProbeEndpoint(peer_, DirectList(peer_), kEP));
  EXPECT_TRUE(f_.probes.empty());
}

// The peer's /32 is already on the device. The first row sits exactly on the 240 s limit and
// passes with a silent tunnel, because the tunnel is not asked; one second more and the outcome
// follows the tunnel check.
TEST_F(ProbeTest, ExistingDirectPath) {
  struct Case {
    const char* what;
    Duration handshake_age;  // 0: never
    bool tunnel_ok;
    bool result;
    size_t checks;
  } cases[] = {
      {"fresh handshake, at the limit", 240s, false, true, 0},
      {"stale handshake, tunnel answers", 241s, true, true, 1},
      {"stale handshake, tunnel silent", 241s, false, false, 1},
      {"no handshake, tunnel answers", 0s, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnFixture f;
    f.AddPeer(peer_);
    f.candidates[kPeerGUID] = {kEP};
    f.answers[kEP] = {};
    if (c.tunnel_ok) f.tunnel_ok.insert(peer_.SecureIP);
    // Zero in the table becomes the zero time, which stands for "no handshake so far" and not for
    // one that happened just now.
    Time hs = c.handshake_age == 0s ? Time() : f.start().Add(-c.handshake_age);
    f.OnDevice(peer_, {"100.64.0.2/32"}, hs);
    ConnectivityTester t(f.ops);
    EXPECT_EQ(t.TestDirectWithProbe(peer_, DirectList(peer_)), c.result);
    EXPECT_TRUE(f.writes.empty());  // the /32 stays as it is
    EXPECT_EQ(f.id_checks.size(), c.checks);
    // The settle time belongs to a new commit, so this path must not sleep.
    EXPECT_TRUE(f.sleeps.empty());
  }
}

TEST_F(ProbeTest, TunnelVerificationRetriesOnceAfterSettle) {
  f_.answers[kEP] = {};
  // Makes the first identity check fail and later ones succeed, which gives two settle periods of
  // 5 s and the retry log line.
  f_.id_failures[peer_.SecureIP] = 1;
  EXPECT_TRUE(Direct());
  EXPECT_EQ(f_.sleeps, (std::vector<Duration>{5s, 5s}));
  EXPECT_TRUE(log_.Has("alpha - probe passed, tunnel not ready (wg hs=never), retrying after settle"));
  EXPECT_TRUE(log_.Has("alpha - probe + tunnel test passed (retry)"));

  // This second fixture has no entry in tunnel_ok, so both checks fail and the test gives up after
  // 10 s.
  ConnFixture f;
  f.AddPeer(peer_);
  f.candidates[kPeerGUID] = {kEP};
  f.answers[kEP] = {};
  ConnectivityTester t(f.ops);
  EXPECT_FALSE(t.TestDirectWithProbe(peer_, DirectList(peer_)));
  EXPECT_EQ(f.writes, Committed());  // the commit stays; the caller's next state replaces it
  EXPECT_EQ(f.id_checks.size(), 2u);
  EXPECT_EQ(f.Elapsed(), 10s);
  EXPECT_TRUE(log_.Has("alpha - probe passed but tunnel still not ready after retry (wg hs=never)"));
}

// The relay network must go out in the same write as the /32, not in a second one.
TEST_F(ProbeTest, RelayHostGetsTheNetworkToo) {
  peer_.RelayHost = true;
  f_.answers[kEP] = {};
  EXPECT_TRUE(Direct());
  EXPECT_EQ(f_.writes, Committed(true));
}

// A second target appears in one row only: same host, different port. Equal addresses are not
// doubled, another host is ignored, and text that does not parse on either side leaves just the
// local address.
TEST(LocalProbeEndpoints, Table) {
  struct Case {
    std::string local, observed;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.5:51820", "", {"192.168.1.5:51820"}},
      {"192.168.1.5:51820", "192.168.1.5:51820", {"192.168.1.5:51820"}},
      {"192.168.1.5:51820", "192.168.1.5:40001", {"192.168.1.5:51820", "192.168.1.5:40001"}},
      {"192.168.1.5:51820", "198.51.100.7:40001", {"192.168.1.5:51820"}},
      {"192.168.1.5", "192.168.1.5:40001", {"192.168.1.5"}},
      {"192.168.1.5:51820", "garbage", {"192.168.1.5:51820"}},
  };
  for (const auto& c : cases) EXPECT_EQ(localProbeEndpoints(c.local, c.observed), c.want) << c.observed;
}

TEST_F(ProbeTest, LocalAttemptsAlternateBetweenTargets) {
  peer_.LocalEndpoint = "192.168.1.5:51820";
  // No answers are set, so each case uses up its three attempts of 250 ms, 750 ms in total. The
  // middle case has two targets and shows the rotation back to the first.
  struct Case {
    std::string observed;
    std::vector<std::string> probes;
  } cases[] = {
      {"192.168.1.5:51820", {"192.168.1.5:51820", "192.168.1.5:51820", "192.168.1.5:51820"}},
      {"192.168.1.5:40001", {"192.168.1.5:51820", "192.168.1.5:40001", "192.168.1.5:51820"}},
      {"198.51.100.7:40001", {"192.168.1.5:51820", "192.168.1.5:51820", "192.168.1.5:51820"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    LogCapture log;
    ConnFixture f;
    f.observed[kPeerGUID] = c.observed;
    ConnectivityTester t(f.ops);
    EXPECT_FALSE(t.TestLocalWithProbe(peer_, DirectList(peer_)));
    EXPECT_EQ(f.probes, c.probes);
    EXPECT_EQ(f.Elapsed(), 750ms);
    EXPECT_TRUE(f.writes.empty());
    EXPECT_TRUE(log.Has("alpha - probe local: timeout (3 attempts)"));
  }
}

TEST_F(ProbeTest, LocalSuccessCommitsWithoutTunnelCheck) {
  peer_.LocalEndpoint = "192.168.1.5:51820";
  f_.observed[kPeerGUID] = "192.168.1.5:40001";
  // Only the observed port answers. The first attempt, to the configured port, times out after 250
  // ms and the second succeeds, which accounts for the elapsed time below.
  f_.answers["192.168.1.5:40001"] = {};
  ConnectivityTester t(f_.ops);
  EXPECT_TRUE(t.TestLocalWithProbe(peer_, DirectList(peer_)));
  EXPECT_EQ(f_.probes.size(), 2u);  // the second attempt answered
  EXPECT_EQ(f_.writes, Committed());
  EXPECT_TRUE(f_.id_checks.empty());
  EXPECT_TRUE(f_.sleeps.empty());
  EXPECT_EQ(f_.Elapsed(), 250ms);

  ConnFixture f;  // an answer from another node ends the attempts with false
  f.answers["192.168.1.5:51820"] = {.guid = kOtherGUID};
  ConnectivityTester t2(f.ops);
  EXPECT_FALSE(t2.TestLocalWithProbe(peer_, DirectList(peer_)));
  // The wrong GUID is final: although two attempts are left, no further probe is sent.
  EXPECT_EQ(f.probes.size(), 1u);
  EXPECT_TRUE(f.writes.empty());
}

TEST_F(ProbeTest, CandidateEndpointRoamsThenCommits) {
  f_.answers[kEP2] = {};
  ConnectivityTester t(f_.ops);
  EXPECT_TRUE(t.TestDirectWithProbeEndpoint(peer_, DirectList(peer_), kEP2));
  // Roams are recorded as GUID@endpoint, so this checks that the proxy was given the probed
  // address for the right peer.
  EXPECT_EQ(f_.roams, std::vector<std::string>{kPeerGUID + "@" + kEP2});
  EXPECT_EQ(f_.writes, Committed());
  EXPECT_TRUE(log_.Has("alpha - probe: server endpoint + tunnel test passed"));

  // An existing /32 with a fresh handshake is no shortcut here.
  ConnFixture f;
  f.AddPeer(peer_);
  f.tunnel_ok.insert(peer_.SecureIP);
  // The handshake is as fresh as it can be, and TestDirectWithProbe would return here without a
  // tunnel check. The one identity check expected below shows that this test still verifies the
  // new endpoint.
  f.OnDevice(peer_, {"100.64.0.2/32"}, f.start());
  f.answers[kEP2] = {};
  ConnectivityTester t2(f.ops);
  EXPECT_TRUE(t2.TestDirectWithProbeEndpoint(peer_, DirectList(peer_), kEP2));
  EXPECT_EQ(f.id_checks.size(), 1u);
}

TEST_F(ProbeTest, UnresolvableCandidateLeavesEverythingAlone) {
  // Port 99999 is above the highest port, 65535, so the address cannot be resolved. The fake proxy
  // still answers the probe, which takes the test past the pong checks to the resolve step.
  const std::string bad = "198.51.100.7:99999";
  f_.answers[bad] = {};
  ConnectivityTester t(f_.ops);
  EXPECT_FALSE(t.TestDirectWithProbeEndpoint(peer_, DirectList(peer_), bad));
  EXPECT_TRUE(f_.roams.empty());
  EXPECT_TRUE(f_.writes.empty());
  EXPECT_TRUE(log_.Has("alpha - probe: resolve 198.51.100.7:99999:")) << log_.All();
}

TEST_F(ProbeTest, CoordinatedProbeTriesEveryCandidate) {
  f_.candidates[kPeerGUID] = {kEP, kEP2, kEP3};
  // Only the last candidate answers, so the search has to get through two timeouts before it
  // succeeds.
  f_.answers[kEP3] = {};
  ConnectivityTester t(f_.ops);
  EXPECT_TRUE(t.probeAllCandidates(peer_, DirectList(peer_)));
  EXPECT_EQ(f_.probes, (std::vector<std::string>{kEP, kEP2, kEP3}));
  EXPECT_TRUE(log_.Has("alpha - coordinated probe: trying candidate 198.51.100.8:40000"));

  ConnFixture f;  // a peer with a public endpoint: only the first
  f.candidates[kPeerGUID] = {kEP, kEP2, kEP3};
  // Set after the first half, which needs the field empty. With no answers in this fixture the
  // first test fails, and the public endpoint then keeps kEP2 and kEP3 from being probed.
  peer_.PublicEndpoint = kEP;
  ConnectivityTester t2(f.ops);
  EXPECT_FALSE(t2.probeAllCandidates(peer_, DirectList(peer_)));
  EXPECT_EQ(f.probes, std::vector<std::string>{kEP});
}

}  // namespace
}  // namespace palvenor::connectivity
