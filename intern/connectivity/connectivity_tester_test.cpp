// RunTests end to end over the fixture: each scenario sets up the proxy's
// answers, the device, the stored state and which identity checks pass,
// and asserts the (local, direct, relay) answer and the WireGuard writes.
#include "intern/connectivity/connectivity_tester.h"

#include <gtest/gtest.h>

#include "intern/connectivity/conn_test_fixture.h"
#include "intern/connectivity/connection_orchestrator.h"

namespace palvenor::connectivity {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kEP = "198.51.100.7:51820";
constexpr const char* kEP2 = "198.51.100.8:40000";
// The allowed IPs that a direct or local test is expected to write for the fixture's peer.
const std::vector<std::string> kDirect = {"100.64.0.2/32"};

// One row of the table. setup changes the fixture, the peer and the tester before the run; want
// and writes are then compared exactly, so an extra, missing or reordered WireGuard write fails
// the row. check is for further assertions and may stay null.
struct Scenario {
  const char* name;
  bool probe_peer;  // the peer answers probes ("probe" capability)
  std::function<void(ConnFixture&, models::Peer&, ConnectivityTester&)> setup;
  TestResult want;
  std::vector<Write> writes;
  std::function<void(const ConnFixture&)> check = nullptr;
};

void OnLAN(ConnFixture& f, models::Peer& p, std::string self_ip = "192.168.1.2") {
  f.cfg.Wireguard.Self->LocalIP = std::move(self_ip);
  p.LocalIP = "192.168.1.5";
  p.LocalEndpoint = "192.168.1.5:51820";
}

// Sets the next direct check 60 s after the fixture's start, so InFuture holds when RunTests reads
// the state.
void InBackoff(ConnFixture& f, const models::Peer& p) {
  stores::PeerState st;
  st.ConnectMethod = stores::ConnectionState::Relayed;
  st.DirectCheckFailed = 6;
  st.DirectCheckNext = f.start().Add(60s);
  f.states[p.NodeID] = st;
}

const Scenario kScenarios[] = {
    // ---- probe path ----
    {"probe: back-off, online by the hub: relay without probing", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       InBackoff(f, p);
       // The endpoint would answer if it were probed, so the empty probe list shows that back-off
       // stopped the probe and not that the probe failed.
       f.answers[kEP] = {};
     },
     {.relay = true}, {},
     [](const ConnFixture& f) { EXPECT_TRUE(f.probes.empty()); }},
    {"probe: back-off, hub saw the peer 301 s ago: dead", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       // Back-off leads straight to testCurrentConfig, and with no /32 on the device the result
       // depends only on whether the peer counts as online.
       InBackoff(f, p);
       p.ConnectedHub = f.start().Add(-301s);
     },
     {}, {}},
    {"probe: local endpoint answers", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       OnLAN(f, p);
       f.answers["192.168.1.5:51820"] = {};
       // The public endpoint answers too, so the result proves that local is tried first and ends
       // the test.
       f.answers[kEP] = {};
     },
     {.local = true}, {{kPeerKey, kDirect, true}},
     [](const ConnFixture& f) {
       EXPECT_EQ(f.probes, std::vector<std::string>{"192.168.1.5:51820"});
       EXPECT_TRUE(f.id_checks.empty());
     }},
    {"probe: private addresses in different blocks are not local", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       OnLAN(f, p, "10.0.0.2");
       f.answers["192.168.1.5:51820"] = {};
       f.answers[kEP] = {};
     },
     {.direct = true}, {{kPeerKey, kDirect, true}},
     [](const ConnFixture& f) { EXPECT_EQ(f.probes, std::vector<std::string>{kEP}); }},
    {"probe: first candidate answers", true,
     [](ConnFixture& f, models::Peer&, ConnectivityTester&) { f.answers[kEP] = {}; }, {.direct = true},
     {{kPeerKey, kDirect, true}}},
    {"probe: second candidate answers and the entry roams", true,
     [](ConnFixture& f, models::Peer&, ConnectivityTester&) {
       // Only the second candidate answers. The peer has no public endpoint here, so the loop over
       // further candidates runs and reaches it at index 1.
       f.candidates[kPeerGUID] = {kEP, kEP2};
       f.answers[kEP2] = {};
     },
     {.direct = true}, {{kPeerKey, kDirect, true}},
     [](const ConnFixture& f) { EXPECT_EQ(f.roams, std::vector<std::string>{kPeerGUID + "@" + kEP2}); }},
    {"probe: one candidate only adds no probes", true,
     [](ConnFixture&, models::Peer&, ConnectivityTester&) {}, {.relay = true}, {},
     [](const ConnFixture& f) { EXPECT_EQ(f.probes, std::vector<std::string>{kEP}); }},
    {"probe: public endpoint, coordinated probe accepted: first candidate twice", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       // A public endpoint turns off the loop over further candidates. The first candidate is
       // probed once on its own and once more after the peer accepts the coordinated probe; kEP2
       // is never tried, and with no answer the result falls to the relay.
       p.PublicEndpoint = kEP;
       p.Capabilities += ",coprobe";
       p.Version = "1.2.6";
       f.candidates[kPeerGUID] = {kEP, kEP2};
       f.signal_up = true;
       f.signal_accepts = true;
     },
     {.relay = true}, {},
     [](const ConnFixture& f) {
       EXPECT_EQ(f.probes, (std::vector<std::string>{kEP, kEP}));
       // Only the coordinated probe is asked for: never a two-sided test.
       EXPECT_EQ(f.signal_requests, std::vector<std::string>{"acct.user.alpha/probe"});
     }},
    {"probe: coordinated probe finds the second candidate", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       p.Capabilities += ",coprobe";
       f.candidates[kPeerGUID] = {kEP, kEP2};
       f.signal_up = true;
       f.signal_accepts = true;
       // In the first round kEP2 answers and the /32 is written, but the check and its one retry
       // use up both failures. The coordinated round probes both candidates again, writes the /32
       // a second time and passes its check, hence four probes and two writes.
       f.id_failures[p.SecureIP] = 2;  // the first round's tunnel check fails twice
       f.answers[kEP2] = {};
     },
     {.direct = true}, {{kPeerKey, kDirect, true}, {kPeerKey, kDirect, true}},
     [](const ConnFixture& f) {
       EXPECT_EQ(f.probes, (std::vector<std::string>{kEP, kEP2, kEP, kEP2}));
     }},
    {"probe: tester of a peer's own request never asks back", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester& t) {
       p.Capabilities += ",coprobe";
       f.signal_up = true;
       f.signal_accepts = true;
       // Everything else needed for a coordinated probe is in place, so the empty request list can
       // only come from this flag.
       t.suppressCoprobe = true;
     },
     {.relay = true}, {},
     [](const ConnFixture& f) { EXPECT_TRUE(f.signal_requests.empty()); }},
    {"probe: stale /32 that no longer answers reverts to relay", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       // The test body lets SecureIP answer for probe peers, so it has to be cleared here. The
       // handshake is 300 s old, neither fresh nor zero: testCurrentConfig skips the settle retry
       // and takes the /32 away.
       f.tunnel_ok.clear();
       f.OnDevice(p, kDirect, f.start().Add(-300s));
     },
     {.relay = true}, {{kPeerKey, {}, false}}},
    {"probe: relay host keeps the network when it reverts", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       p.RelayHost = true;
       f.tunnel_ok.clear();
       f.OnDevice(p, kDirect, f.start().Add(-300s));
     },
     {.relay = true}, {{kPeerKey, {"100.64.0.0/10"}, true}}},
    {"probe: /32 without handshake answers after the settle time", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       InBackoff(f, p);
       // Without a time argument the handshake is zero, meaning never. The first check fails, a
       // ping and a 5 s sleep follow, and the second check passes without any write.
       f.OnDevice(p, kDirect);
       f.tunnel_ok.insert(p.SecureIP);
       f.id_failures[p.SecureIP] = 1;
     },
     {.direct = true}, {},
     [](const ConnFixture& f) {
       EXPECT_EQ(f.sleeps, std::vector<Duration>{5s});
       EXPECT_EQ(f.pings, std::vector<std::string>{"100.64.0.2"});
     }},
    {"probe: fresh handshake on the /32 is direct", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       InBackoff(f, p);
       // Ten seconds is within the fresh window, so the path is accepted with no identity check at
       // all.
       f.OnDevice(p, kDirect, f.start().Add(-10s));
     },
     {.direct = true}, {},
     [](const ConnFixture& f) { EXPECT_TRUE(f.id_checks.empty()); }},
    {"probe-capable peer without a running proxy takes the legacy path", true,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.proxy_running = false;
       f.tunnel_ok.insert(p.SecureIP);
       // The one failure is spent on legacyPath's opening check of the current tunnel. That leaves
       // relay_works false, and the next check, after the /32 is written, passes as direct.
       f.id_failures[p.SecureIP] = 1;
     },
     {.direct = true}, {{kPeerKey, kDirect, true}},
     [](const ConnFixture& f) { EXPECT_TRUE(f.probes.empty()); }},

    // ---- legacy path ----
    {"legacy: working relay in back-off stays relayed", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       InBackoff(f, p);
       // An entry without allowed IPs does not hold the peer's address, so a passing check counts
       // as relayed. Zero elapsed time shows that no settle wait was run.
       f.OnDevice(p, {});
       f.tunnel_ok.insert(p.SecureIP);
     },
     {.relay = true}, {},
     [](const ConnFixture& f) { EXPECT_EQ(f.Elapsed(), Duration(0)); }},
    {"legacy: working relay upgrades to local before the back-off gate", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       InBackoff(f, p);
       OnLAN(f, p);
       f.OnDevice(p, {});
       f.tunnel_ok.insert(p.SecureIP);
       // LocalIP answers as well, so the upgrade succeeds although direct checks are in back-off.
       f.tunnel_ok.insert(p.LocalIP);
     },
     {.local = true}, {}},
    {"legacy: working direct path", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.OnDevice(p, kDirect);
       f.tunnel_ok.insert(p.SecureIP);
     },
     {.direct = true}, {}},
    {"legacy: working local path without proxy", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.proxy_running = false;
       OnLAN(f, p);
       // The device endpoint equals the peer's LocalEndpoint, so a check that passes on SecureIP
       // is already reported as local. LocalIP itself is not set to answer.
       f.OnDevice(p, {}, Time(), "192.168.1.5:51820");
       f.tunnel_ok.insert(p.SecureIP);
     },
     {.local = true}, {}},
    {"legacy: local after a working relay carries relay too", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       OnLAN(f, p);
       // The stored state has no next check time, so it does not hold back the tests. With no
       // state at all the code would go on in the same way.
       f.states[p.NodeID] = stores::PeerState{.ConnectMethod = stores::ConnectionState::Relayed};
       f.OnDevice(p, {});
       f.tunnel_ok.insert(p.SecureIP);
       f.tunnel_ok.insert(p.LocalIP);
       f.id_failures[p.LocalIP] = 1;  // the upgrade check misses, the local test passes
     },
     {.local = true, .relay = true}, {}},
    {"legacy: cloaking node and a peer without cloak stay relayed", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       // Nothing answers in the tunnel, yet the result is relay with no writes, because the cloak
       // rule returns ahead of the direct and relay tests.
       f.cfg.Wireguard.Self->Cloak = true;
       p.Version = "1.2.6";
     },
     {.relay = true}, {},
     [](const ConnFixture& f) { EXPECT_TRUE(f.signal_requests.empty()); }},
    {"legacy: one-sided direct test passes", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.tunnel_ok.insert(p.SecureIP);
       // Failing once makes the opening check miss, so the pass has to come from the direct test
       // that writes the /32.
       f.id_failures[p.SecureIP] = 1;  // not through the current config
     },
     {.direct = true}, {{kPeerKey, kDirect, true}}},
    {"legacy: direct test after a working relay keeps relay true", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.states[p.NodeID] = stores::PeerState{.ConnectMethod = stores::ConnectionState::Relayed};
       f.OnDevice(p, {});
       // No failures are set: the opening check passes over the relay and sets relay_works, then
       // the direct test passes too, so both flags are true.
       f.tunnel_ok.insert(p.SecureIP);
     },
     {.direct = true, .relay = true}, {{kPeerKey, kDirect, true}}},
    {"legacy: signalled two-sided test", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       // This version is the one from which signalling is used, so one request before the test and
       // one notice after its success are expected.
       p.Version = "1.2.6";
       f.signal_up = true;
       f.signal_accepts = true;
       f.tunnel_ok.insert(p.SecureIP);
       f.id_failures[p.SecureIP] = 1;
     },
     {.direct = true}, {{kPeerKey, kDirect, true}},
     [](const ConnFixture& f) {
       EXPECT_EQ(f.signal_requests, std::vector<std::string>{"acct.user.alpha/direct"});
       EXPECT_EQ(f.signal_notices, std::vector<std::string>{"acct.user.alpha/direct"});
     }},
    {"legacy: only the relay answers", false,
     [](ConnFixture& f, models::Peer& p, ConnectivityTester&) {
       f.tunnel_ok.insert(p.SecureIP);
       // The failures are used up by the opening check and the direct test. The third check, made
       // after the empty list is written, passes over the relay.
       f.id_failures[p.SecureIP] = 2;
     },
     {.relay = true}, {{kPeerKey, kDirect, true}, {kPeerKey, {}, false}}},
    {"legacy: nothing answers", false, [](ConnFixture&, models::Peer&, ConnectivityTester&) {}, {},
     {{kPeerKey, kDirect, true}, {kPeerKey, {}, false}}},
};

class RunTestsScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunTestsScenario, ResultAndWrites) {
  const Scenario& s = GetParam();
  LogCapture log;
  ConnFixture f;
  auto peer = ConnFixture::Peer();
  // Set before setup runs, because several rows append ",coprobe" to this string.
  peer.Capabilities = s.probe_peer ? "probe,peerid" : "peerid";
  f.candidates[kPeerGUID] = {kEP};
  // Probe scenarios reach the peer through the tunnel once a path is
  // committed unless they say otherwise.
  if (s.probe_peer) f.tunnel_ok.insert(peer.SecureIP);
  ConnectivityTester t(f.ops);
  s.setup(f, peer, t);
  // Must follow setup, which may still change the peer's addresses, version or capabilities.
  f.AddPeer(peer);
  EXPECT_EQ(t.RunTests(peer), s.want) << log.All();
  EXPECT_EQ(f.writes, s.writes) << log.All();
  if (s.check) s.check(f);
  // Whatever the path, the whole test stays within its documented waits.
  EXPECT_LE(f.Elapsed(), 60s);
}

std::string Name(const ::testing::TestParamInfo<Scenario>& info) {
  std::string out;
  // Test names may hold only letters, digits and underscores, and must be unique, so scenario
  // names have to differ even after this replacement. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char c : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RunTestsScenario, ::testing::ValuesIn(kScenarios), Name);

// The real parts run on the operations they are given: tunnel pings go to
// the sender passed in, and the orchestrator's tester checks and writes
// through the operations, whose tunnel ping and probe waiters it uses too.
TEST(RealParts, RunOnTheOperationsPassedIn) {
  std::vector<std::string> sent;
  RealConnOps({}, [&](const std::string& ip) { sent.push_back(ip); }).tunnel_ping("100.64.0.7");
  EXPECT_EQ(sent, std::vector<std::string>{"100.64.0.7"});

  LogCapture log;
  ConnFixture f;
  auto peer = ConnFixture::Peer();
  peer.Capabilities = "peerid";
  f.AddPeer(peer);
  OrchestratorDeps deps = DefaultOrchestratorDeps(f.ops);
  EXPECT_EQ(deps.run_tests(peer), TestResult{}) << log.All();
  EXPECT_EQ(f.writes, (std::vector<Write>{{kPeerKey, kDirect, true}, {kPeerKey, {}, false}})) << log.All();
  EXPECT_FALSE(f.id_checks.empty());
  // The run above may have pinged through the same fixture, so the list is emptied to leave only
  // the ping made next.
  f.pings.clear();
  deps.tunnel_ping("100.64.0.9");
  EXPECT_EQ(f.pings, std::vector<std::string>{"100.64.0.9"});
  EXPECT_NE(deps.probe_waiters(), nullptr);
  EXPECT_EQ(deps.probe_waiters(), f.ops.probe_waiters());
}

// Covers the three private blocks, a mismatch between blocks, an empty address on either side, and
// public addresses. The last pair shares its first three octets but is not private, so nearness
// alone does not count as local.
TEST(IsOnLocalNetwork, Table) {
  struct Case {
    std::string self, peer;
    bool want;
  } cases[] = {
      {"192.168.1.2", "192.168.7.9", true},  // same block is enough
      {"10.1.0.1", "10.200.3.4", true},
      {"172.16.0.1", "172.31.255.1", true},
      {"10.0.0.2", "192.168.1.5", false},
      {"192.168.1.2", "", false},
      {"", "192.168.1.5", false},
      {"198.51.100.1", "198.51.100.2", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's configuration from reaching the next.
    ConnFixture f;
    f.cfg.Wireguard.Self->LocalIP = c.self;
    auto p = ConnFixture::Peer();
    p.LocalIP = c.peer;
    ConnectivityTester t(f.ops);
    EXPECT_EQ(t.isOnLocalNetwork(p), c.want) << c.self << " " << c.peer;
  }
}

}  // namespace
}  // namespace palvenor::connectivity
