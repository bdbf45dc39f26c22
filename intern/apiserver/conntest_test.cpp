/*
 * Tests the answering side of the connection test with real state and mode stores, while a
 * recorder takes the place of WireGuard and of the peer. Most tests send a request through Ask,
 * which calls Process directly; the last service tests go through Handle to cover body limits,
 * JSON errors and logging. An accepted direct or local request continues on a background thread
 * after the answer, so tests call WaitIdle before they look at the recorded calls or the stores.
 * The recorded list is compared in order, which pins the sequence of steps and not just their
 * presence.
 */
#include "intern/apiserver/conntest.h"

#include <atomic>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/apiserver/log_text.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/stores/json_util.h"
#include "intern/testutil/testutil.h"

namespace palvenor::apiserver {
namespace {

using namespace std::chrono_literals;
using stores::ConnectionState;
using ::testing::HasSubstr;

// The first GUID must appear in the answers and the second in the requests; they differ so that a
// mix-up shows.
constexpr char kSelfGUID[] = "11111111-2222-3333-4444-555555555555";
constexpr char kPeerGUID[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The tests rely on these values being distinct: SecureIP is the expected sender of direct
// requests and the target of the fetch, LocalIP is the expected sender of local ones, the port of
// Endpoint survives a move to the LAN, and HostIDPort ends up in the fetch URL.
models::Peer Alpha() {
  models::Peer p;
  p.NodeID = "alpha.grp.acct";
  p.Name = "alpha";
  p.GUID = kPeerGUID;
  p.PublicKey = "alpha-key";
  p.SecureIP = "100.64.0.2";
  p.LocalIP = "192.168.1.20";
  p.Endpoint = "198.51.100.7:41000";
  p.HostIDPort = 51820;
  return p;
}

// The smallest configuration in which a direct request from alpha is accepted: Self is present,
// without relay or cloak flags, and alpha is listed beside one relay host for the refusal case.
models::Config BaseConfig() {
  models::Config c;
  c.NodeID = "self.grp.acct";
  c.GUID = kSelfGUID;
  c.Wireguard.Self = models::Self{};
  models::Peer relay;
  relay.NodeID = "relay.grp.acct";
  relay.GUID = "relay-guid";
  relay.SecureIP = "100.64.0.9";
  relay.RelayHost = true;
  c.Wireguard.Peers = std::vector<models::Peer>{Alpha(), relay};
  return c;
}

// Records what the connection test did to WireGuard and to the peer.
struct Recorder {
  // Guards calls, which the test-back thread appends to. The results below are changed without it,
  // which works because tests set them before a request or after WaitIdle, when no test-back reads
  // them.
  std::mutex mu;
  bool tunnel_up = true;
  std::vector<std::string> calls;
  std::vector<models::Peer> endpoint_updates;
  std::vector<std::string> fetched;
  Status endpoint_result;
  Status allowed_result;
  std::function<Result<std::string>()> fetch_result = [] { return Result<std::string>(std::string()); };

  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Fills every operation, so none of the defaults that reach WireGuard or the network are used.
  // The functions keep a pointer to this recorder, which must therefore outlive the service.
  ConnTestOps Ops() {
    ConnTestOps ops;
    ops.tunnel_running = [this] { return tunnel_up; };
    ops.update_endpoint = [this](const models::Peer& p) {
      // Recorded before the result is returned, so a step that is told to fail still shows up in
      // the list.
      Add("endpoint " + p.Endpoint);
      return endpoint_result;
    };
    ops.set_allowed_ips = [this](const models::Peer& p, const std::vector<IPPrefix>& nets) {
      std::string s = "allowed " + p.PublicKey;
      for (const auto& n : nets) s += " " + n.String();
      Add(s);
      return allowed_result;
    };
    ops.fetch = [this](const std::string& url, Duration timeout) {
      // The limit is written in milliseconds; the fixture leaves fetch_timeout at its default,
      // hence the " 500" at the end of the expected lines.
      Add("fetch " + url + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
      return fetch_result();
    };
    ops.notify_success = [this](const models::Peer& p, const std::string& node, const std::string& guid,
                                const std::string& type) { Add("notify " + p.SecureIP + " " + node + " " + guid + " " + type); };
    ops.committed = [this](const std::string& node, ConnectionState s) { Add("committed " + node + " " + stores::String(s)); };
    return ops;
  }
};

class ConnTestServiceTest : public ::testing::Test {
 protected:
  // The state file lies in the temporary directory, so tmp_ has to be declared before states_:
  // members are constructed in the order of their declaration.
  ConnTestServiceTest() : states_(tmp_.path() + "/peer-state.json") {
    cfg_ = BaseConfig();
    ConnTestDeps deps;
    // Reads cfg_ afresh for each request through Handle, so a test can edit it after the service
    // was built. Ask passes cfg_ to Process itself.
    deps.config = [this] { return cfg_; };
    deps.states = &states_;
    deps.modes = &modes_;
    deps.ops = rec_.Ops();
    // The test-back pauses twice; one millisecond keeps the whole table fast.
    deps.step_wait = 1ms;
    service_ = std::make_unique<ConnTestService>(deps);
  }
  ~ConnTestServiceTest() override {
    // The service goes first: its destructor waits for the test-backs, which still use the stores
    // and the recorder. Flushing afterwards means that no commit can follow it, and the directory
    // still exists at that point.
    service_.reset();
    states_.Flush();
  }

  // The default sender is alpha's tunnel address. Tests of type "local" have to pass the LAN
  // address instead.
  stores::ConnTestResponse Ask(const std::string& node, const std::string& guid, const std::string& type, bool enable,
                               int duration = 0, const char* from = "100.64.0.2") {
    stores::ConnTestRequest req{.NodeID = node, .GUID = guid, .TestType = type, .Enable = enable, .Duration = duration};
    return service_->Process(req, *IPAddr::TryParse(from), cfg_);
  }

  // The service is declared last and so is destroyed first; everything that it points to stays
  // above it.
  testutil::TempDir tmp_;
  stores::PeerStateManager states_;
  stores::TestModeManager modes_;
  Recorder rec_;
  models::Config cfg_;
  std::unique_ptr<ConnTestService> service_;
};

// The defaults describe a valid request to enable a direct test, sent by alpha from its tunnel
// address. A row names only what differs, plus the expected answer.
struct Row {
  const char* name;
  // Runs after the shared state was reset and before the request, so it can prepare configuration,
  // peer state, test mode or recorder.
  std::function<void(models::Config&, stores::PeerStateManager&, stores::TestModeManager&, Recorder&)> setup;
  std::string node = "alpha.grp.acct";
  std::string guid = kPeerGUID;
  std::string type = "direct";
  bool enable = true;
  const char* from = "100.64.0.2";
  std::string status, message, error;
  bool mode_after = false;   // a test mode exists afterwards
  bool test_back = false;    // a test-back ran (allowed IPs written)
};

TEST_F(ConnTestServiceTest, AnswerTable) {
  // For rows whose outcome depends on the request alone.
  auto none = [](models::Config&, stores::PeerStateManager&, stores::TestModeManager&, Recorder&) {};
  std::vector<Row> rows = {
      {.name = "1 tunnel down", .setup = [](auto&, auto&, auto&, Recorder& r) { r.tunnel_up = false; },
       .status = "unavailable", .message = "Tunnel is not running"},
      {.name = "2 unknown peer", .setup = none, .node = "ghost.grp.acct", .status = "denied",
       .message = "Unknown peer", .error = "Peer ghost.grp.acct not found in configuration"},
      {.name = "3 no peers yet",
       .setup = [](models::Config& c, auto&, auto&, auto&) { c.Wireguard.Peers = std::vector<models::Peer>{}; },
       .status = "retry-later", .message = "Initial sync in progress - please retry in a few seconds",
       .error = "Peer configuration not yet loaded from server"},
      {.name = "4 guid mismatch", .setup = none, .guid = "other", .status = "denied",
       .message = "Authentication failed", .error = "GUID mismatch"},
      {.name = "not from the peer", .setup = none, .from = "100.64.0.3", .status = "denied",
       .message = "Authentication failed", .error = "Request did not come from the peer's address"},
      {.name = "direct from the LAN address", .setup = none, .from = "192.168.1.20", .status = "denied",
       .message = "Authentication failed", .error = "Request did not come from the peer's address"},
      {.name = "relay host requester", .setup = none, .node = "relay.grp.acct", .guid = "relay-guid",
       .from = "100.64.0.9", .status = "denied", .message = "Relay host",
       .error = "Peer is relay host, bilateral tests not allowed"},
      {.name = "5 self relay host",
       .setup = [](models::Config& c, auto&, auto&, auto&) { c.Wireguard.Self->RelayHost = true; },
       .status = "denied", .message = "Relay host", .error = "Self is relay host, bilateral tests not needed"},
      {.name = "5 self relay host, disable",
       .setup = [](models::Config& c, auto&, stores::TestModeManager& m, auto&) {
         c.Wireguard.Self->RelayHost = true;
         // A mode is put in place first, so that mode_after can show that a refused disable
         // request leaves it running.
         m.SetTestMode("alpha.grp.acct", "direct", 30, kPeerGUID);
       },
       .enable = false, .status = "denied", .message = "Relay host",
       .error = "Self is relay host, bilateral tests not needed", .mode_after = true},
      {.name = "6 cloak incompatible",
       .setup = [](models::Config& c, auto&, auto&, auto&) { c.Wireguard.Self->Cloak = true; },
       .status = "denied", .message = "Cloak incompatible", .error = "Self is cloaked, peer has no cloak capability"},
      {.name = "6 skipped without Self",
       .setup = [](models::Config& c, auto&, auto&, auto&) { c.Wireguard.Self.reset(); }, .type = "bandwidth",
       .status = "accepted", .message = "Test mode enabled for 10 seconds", .mode_after = true},
      {.name = "7 invalid type", .setup = none, .type = "ping", .status = "denied", .message = "Invalid test type",
       .error = "Test type 'ping' is not supported"},
      {.name = "8 already direct",
       .setup = [](auto&, stores::PeerStateManager& s, auto&, auto&) {
         // With the peer already committed to direct there is nothing left to test: the answer is
         // positive, but no mode is set and no test-back starts.
         stores::PeerState st;
         st.ConnectMethod = ConnectionState::Direct;
         s.UpdatePeerState("alpha.grp.acct", st);
       },
       .status = "accepted", .message = "Already in direct mode"},
      {.name = "8 does not apply to local",
       .setup = [](auto&, stores::PeerStateManager& s, auto&, auto&) {
         // The same stored state as in the row before, but a LAN test is a different path, so
         // being direct does not cut it short.
         stores::PeerState st;
         st.ConnectMethod = ConnectionState::Direct;
         s.UpdatePeerState("alpha.grp.acct", st);
       },
       .type = "local", .from = "192.168.1.20", .status = "accepted", .message = "Test mode enabled for 10 seconds",
       .mode_after = true, .test_back = true},
      {.name = "9 direct", .setup = none, .status = "accepted", .message = "Test mode enabled for 10 seconds",
       .mode_after = true, .test_back = true},
      {.name = "10 relay", .setup = none, .type = "relay", .status = "accepted",
       .message = "Test mode enabled for 10 seconds", .mode_after = true},
      {.name = "10 bandwidth", .setup = none, .type = "bandwidth", .status = "accepted",
       .message = "Test mode enabled for 10 seconds", .mode_after = true},
      {.name = "11 disable with a mode",
       .setup = [](auto&, auto&, stores::TestModeManager& m, auto&) { m.SetTestMode("alpha.grp.acct", "direct", 30, kPeerGUID); },
       .enable = false, .status = "disabled", .message = "Test succeeded - direct routing committed"},
      {.name = "12 disable without a mode", .setup = none, .enable = false, .status = "info",
       .message = "No active test mode found for peer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one service, so configuration, stores and recorder are put back before each
    // row; otherwise a mode or state left by one row would decide the next.
    cfg_ = BaseConfig();
    states_.Clear();
    modes_.ClearAll();
    rec_.tunnel_up = true;
    { std::lock_guard lock(rec_.mu); rec_.calls.clear(); }
    // A refused fetch lets a test-back reach its allowed-IPs write but never commit. The mode then
    // stays and the peer state is unchanged, which the checks below depend on.
    rec_.fetch_result = [] { return Result<std::string>(Fail("executing request: refused")); };
    row.setup(cfg_, states_, modes_, rec_);
    // Taken after setup, because some rows write a peer state themselves.
    auto before = states_.GetPeersStateMap();
    auto resp = Ask(row.node, row.guid, row.type, row.enable, 0, row.from);
    // The answer comes back while the test-back may still run; without this wait the recorded
    // calls could be incomplete.
    service_->WaitIdle();
    EXPECT_EQ(resp.GUID, kSelfGUID);
    EXPECT_EQ(resp.Status, row.status);
    EXPECT_EQ(resp.Message, row.message);
    EXPECT_EQ(resp.Error, row.error);
    EXPECT_EQ(modes_.IsInTestMode(row.node), row.mode_after);
    // The allowed-IPs write serves as the sign that a test-back ran, since direct and local tests
    // both make it.
    bool wrote = false;
    for (const auto& c : rec_.Calls()) wrote |= c.starts_with("allowed ");
    EXPECT_EQ(wrote, row.test_back);
    // In this table only a successful disable request may change the peer state; each other answer
    // must leave the map as it was.
    if (row.status != "disabled") {
      EXPECT_EQ(states_.GetPeersStateMap(), before) << "the peer state changed";
    }
  }
}

// Checks the limits directly and then through requests: 300 becomes 60 in both the message and the
// stored mode, and 0 becomes 10.
TEST_F(ConnTestServiceTest, DurationIsClamped) {
  EXPECT_EQ(ClampTestDuration(0), 10);
  EXPECT_EQ(ClampTestDuration(-5), 10);
  EXPECT_EQ(ClampTestDuration(1), 1);
  EXPECT_EQ(ClampTestDuration(60), 60);
  EXPECT_EQ(ClampTestDuration(300), 60);
  // A failed fetch keeps the mode, so its stored duration can still be read whether or not the
  // test-back has finished.
  rec_.fetch_result = [] { return Result<std::string>(Fail("executing request: refused")); };
  auto resp = Ask("alpha.grp.acct", kPeerGUID, "direct", true, 300);
  EXPECT_EQ(resp.Message, "Test mode enabled for 60 seconds");
  ASSERT_TRUE(modes_.GetTestMode("alpha.grp.acct"));
  EXPECT_EQ(modes_.GetTestMode("alpha.grp.acct")->Duration, 60);
  EXPECT_EQ(modes_.GetTestMode("alpha.grp.acct")->RequestedBy, kPeerGUID);
  service_->WaitIdle();
  // The second request replaces the mode that is still active, so the stored duration drops from
  // 60 to 10 and does not keep the larger value.
  resp = Ask("alpha.grp.acct", kPeerGUID, "bandwidth", true, 0);
  EXPECT_EQ(resp.Message, "Test mode enabled for 10 seconds");
  EXPECT_EQ(modes_.GetTestMode("alpha.grp.acct")->Duration, 10);
}

TEST_F(ConnTestServiceTest, DisableCommitsInOneUpdateKeepingOtherFields) {
  // Starts from a relayed peer with seven failed checks and the next one an hour away, so each
  // field that the commit must reset holds a value that would show if it were left. IsAliveWG
  // stands for the fields that must survive.
  stores::PeerState st;
  st.ConnectMethod = ConnectionState::Relayed;
  st.DirectCheckFailed = 7;
  st.DirectCheckNext = Now().Add(1h);
  st.IsAliveWG = true;
  states_.UpdatePeerState("alpha.grp.acct", st);
  modes_.SetTestMode("alpha.grp.acct", "local", 30, kPeerGUID);
  modes_.StoreRoutingState("alpha.grp.acct", "local");
  // A disable request goes through the same sender check as an enable request; for "local" that
  // means the LAN address.
  auto resp = Ask("alpha.grp.acct", kPeerGUID, "local", false, 0, "192.168.1.20");
  EXPECT_EQ(resp.Status, "disabled");
  auto [got, found] = states_.GetPeerState("alpha.grp.acct");
  ASSERT_TRUE(found);
  EXPECT_EQ(got.ConnectMethod, ConnectionState::Local);
  EXPECT_EQ(got.DirectCheckFailed, 0);
  EXPECT_TRUE(got.DirectCheckNext.IsZero());
  EXPECT_TRUE(got.IsAliveWG);
  // Last contact is set from the current time, so it is checked against a window of five seconds
  // instead of a fixed value.
  EXPECT_LT(Now().Sub(got.LastContact), 5s);
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));
  // One commit and no "notify" line: the node that receives the success notice does not send one
  // back.
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"committed alpha.grp.acct Local"}));
  // A second disable finds no mode.
  EXPECT_EQ(Ask("alpha.grp.acct", kPeerGUID, "local", false, 0, "192.168.1.20").Status, "info");
}

TEST_F(ConnTestServiceTest, TestBackSuccessCommitsAndNotifies) {
  // The fetched text starts with the peer's GUID, which is what proves that the expected node
  // answered through the tunnel.
  rec_.fetch_result = [] { return Result<std::string>(std::string(kPeerGUID) + " palvenor-hostid\n"); };
  auto resp = Ask("alpha.grp.acct", kPeerGUID, "direct", true, 20);
  EXPECT_EQ(resp.Status, "accepted");
  service_->WaitIdle();
  // The order matters: traffic for the peer's tunnel address is pointed at the path under test
  // before the fetch tries that path, and the peer is told only after the fetch has shown that it
  // works.
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{
                              "allowed alpha-key 100.64.0.2/32",
                              "fetch http://100.64.0.2:51820/ 500",
                              "notify 100.64.0.2 self.grp.acct " + std::string(kSelfGUID) + " direct",
                              "committed alpha.grp.acct Direct",
                          }));
  // Success ends the mode at once, without waiting for its 20 seconds to run out.
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));
  EXPECT_EQ(states_.GetPeerState("alpha.grp.acct").first.ConnectMethod, ConnectionState::Direct);
}

TEST_F(ConnTestServiceTest, TestBackFailureKeepsTheTestMode) {
  // Two ways to fail: no answer at all, and an answer that carries another node's identity. The
  // second must count as a failure although the fetch itself succeeded.
  for (auto result : {std::function<Result<std::string>()>([] { return Result<std::string>(Fail("request timed out")); }),
                      std::function<Result<std::string>()>([] { return Result<std::string>("someone-else palvenor-hostid\n"); })}) {
    { std::lock_guard lock(rec_.mu); rec_.calls.clear(); }
    rec_.fetch_result = result;
    ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "direct", true, 20).Status, "accepted");
    service_->WaitIdle();
    EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"allowed alpha-key 100.64.0.2/32",
                                                      "fetch http://100.64.0.2:51820/ 500"}));
    // A failed fetch does not end the mode, unlike a failed WireGuard write, which does.
    EXPECT_TRUE(modes_.IsInTestMode("alpha.grp.acct"));
    // The second member tells whether a record was found: a failed test must not even create one.
    EXPECT_FALSE(states_.GetPeerState("alpha.grp.acct").second);
  }
}

TEST_F(ConnTestServiceTest, LocalTestMovesTheEndpointToTheLan) {
  rec_.fetch_result = [] { return Result<std::string>(std::string(kPeerGUID) + " palvenor-hostid\n"); };
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "local", true, 20, "192.168.1.20").Status, "accepted");
  service_->WaitIdle();
  auto calls = rec_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "endpoint 192.168.1.20:41000");
  // The endpoint is moved before the allowed IPs are written. A direct test leaves the endpoint
  // alone and starts with this step.
  EXPECT_EQ(calls[1], "allowed alpha-key 100.64.0.2/32");
  EXPECT_EQ(states_.GetPeerState("alpha.grp.acct").first.ConnectMethod, ConnectionState::Local);
}

TEST_F(ConnTestServiceTest, FailedWireGuardStepEndsTheTestMode) {
  // Uses a local test because only that type writes the endpoint, the first of the two WireGuard
  // steps.
  rec_.endpoint_result = Fail("device refused");
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "local", true, 20, "192.168.1.20").Status, "accepted");
  service_->WaitIdle();
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));
  // The exact list shows that nothing follows the failed step: no allowed-IPs write, no fetch and
  // no notice.
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"endpoint 192.168.1.20:41000"}));

  // Lets the endpoint write succeed again, so the second half fails at the allowed IPs alone.
  rec_.endpoint_result = {};
  rec_.allowed_result = Fail("device refused");
  { std::lock_guard lock(rec_.mu); rec_.calls.clear(); }
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "direct", true, 20).Status, "accepted");
  service_->WaitIdle();
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"allowed alpha-key 100.64.0.2/32"}));
}

TEST_F(ConnTestServiceTest, OneTestBackPerPeer) {
  // One promise reports that the test-back has reached its fetch, the other holds it there. The
  // overlap of the two requests is thus certain and does not depend on timing.
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, because a plain future can be taken only once, while this function would wait again if
  // a second fetch happened.
  auto release_f = release.get_future().share();
  std::atomic<int> fetches{0};
  rec_.fetch_result = [&]() -> Result<std::string> {
    // Only the first fetch may set the promise; setting it twice throws. A surplus test-back then
    // shows up in the counter instead.
    if (++fetches == 1) entered.set_value();
    release_f.wait();
    return Fail("request timed out");
  };
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "direct", true, 20).Status, "accepted");
  // Waits with a limit, so a test-back that never starts fails the test and does not hang it.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(service_->TestBackRunning("alpha.grp.acct"));
  // A renewed request renews the mode but starts no second test-back.
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "direct", true, 30).Status, "accepted");
  EXPECT_EQ(modes_.GetTestMode("alpha.grp.acct")->Duration, 30);
  // Has to come before WaitIdle, which would otherwise wait for a fetch that cannot return.
  release.set_value();
  service_->WaitIdle();
  EXPECT_EQ(fetches.load(), 1);
  // Once it ended, the next request runs one again.
  rec_.fetch_result = [] { return Result<std::string>(Fail("request timed out")); };
  ASSERT_EQ(Ask("alpha.grp.acct", kPeerGUID, "direct", true, 20).Status, "accepted");
  service_->WaitIdle();
  int allowed = 0;
  for (const auto& c : rec_.Calls()) allowed += c.starts_with("allowed ");
  // Three requests, but two test-backs: the one sent during the first run added none.
  EXPECT_EQ(allowed, 2);
}

TEST_F(ConnTestServiceTest, StopEndsAWaitingTestBack) {
  ConnTestDeps deps;
  deps.config = [this] { return cfg_; };
  deps.states = &states_;
  deps.modes = &modes_;
  deps.ops = rec_.Ops();
  // An hour per pause means that the test-back cannot finish by itself, so a quick return from
  // Stop can only come from ending the wait.
  deps.step_wait = 1h;
  // A second service on the same stores and recorder. It is local to the test, so it is gone
  // before the fixture's members are.
  ConnTestService slow(deps);
  stores::ConnTestRequest req{.NodeID = "alpha.grp.acct", .GUID = kPeerGUID, .TestType = "direct", .Enable = true};
  ASSERT_EQ(slow.Process(req, *IPAddr::TryParse("100.64.0.2"), cfg_).Status, "accepted");
  EXPECT_TRUE(slow.TestBackRunning("alpha.grp.acct"));
  auto start = std::chrono::steady_clock::now();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(slow.TestBackRunning("alpha.grp.acct"));
  // Stopping during the wait must leave WireGuard and the peer untouched.
  EXPECT_TRUE(rec_.Calls().empty());
}

// For checks on single fields. Where the exact text matters, the tests compare the body itself.
stores::Json Decode(const Answer& a) { return *stores::ParseJson(a.body); }

TEST_F(ConnTestServiceTest, HandlerRefusesBadRequests) {
  IPAddr from = *IPAddr::TryParse("100.64.0.2");
  auto a = service_->Handle("GET", "", std::nullopt, from, "100.64.0.2:5000");
  EXPECT_EQ(a.status, 405u);
  EXPECT_EQ(a.content_type, "application/json");
  // The full text pins the compact form and the key order, and shows that a refusal also carries
  // this node's GUID.
  EXPECT_EQ(a.body, std::string(R"({"GUID":")") + kSelfGUID +
                        R"(","Status":"error","Message":"Method not allowed","Error":"Only POST method is supported"})");

  a = service_->Handle("POST", "", std::string("unexpected eof"), from, "x");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(Decode(a)["Message"], "Error reading request body");
  EXPECT_EQ(Decode(a)["Error"], "unexpected eof");

  a = service_->Handle("POST", "{not json", std::nullopt, from, "x");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(Decode(a)["Message"], "Invalid JSON request");
  // Checks only that some reason is given, since its wording belongs to the parser.
  EXPECT_FALSE(Decode(a)["Error"].get<std::string>().empty());

  // A hundred levels exceed the limit of 64, while the body stays far below 2048 bytes, so the
  // refusal comes from the depth and not from the cut.
  a = service_->Handle("POST", R"({"NodeID":"alpha.grp.acct","Params":)" + std::string(100, '[') + std::string(100, ']') + "}",
                       std::nullopt, from, "x");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(Decode(a)["Message"], "Invalid JSON request");
  EXPECT_EQ(Decode(a)["Error"], "JSON nested deeper than 64 levels");

  // The GUID is wrong here too, but the missing TestType is reported: required fields are checked
  // before the request is judged.
  a = service_->Handle("POST", R"({"NodeID":"alpha.grp.acct","GUID":"x","Enable":true})", std::nullopt, from, "x");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(Decode(a)["Message"], "Missing required fields");
  EXPECT_EQ(Decode(a)["Error"], "NodeID, GUID, and TestType are required");

  // Valid JSON longer than 2048 bytes is cut and then fails to decode.
  std::string big = std::string(R"({"NodeID":"alpha.grp.acct","GUID":")") + kPeerGUID +
                    R"(","TestType":"bandwidth","Enable":true,"Params":{"pad":")" + std::string(3000, 'x') + "\"}}";
  a = service_->Handle("POST", big, std::nullopt, from, "x");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(Decode(a)["Message"], "Invalid JSON request");
  // Without the cut this request would be valid and set a mode, so the absence of one confirms
  // that it was not processed.
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));

  a = service_->Handle("POST", std::string(R"({"NodeID":"alpha.grp.acct","GUID":")") + kPeerGUID +
                                   R"(","TestType":"bandwidth","Enable":true,"Duration":300})",
                       std::nullopt, from, "x");
  EXPECT_EQ(a.status, 200u);
  // With no error to report the Error key is left out and not sent as an empty string.
  EXPECT_EQ(a.body, std::string(R"({"GUID":")") + kSelfGUID +
                        R"(","Status":"accepted","Message":"Test mode enabled for 60 seconds"})");
}

// The request holds JSON escapes for a line feed and an escape character. Decoding turns them into
// the real characters, which must not reach the log, where they could forge a line or change
// terminal colours.
TEST_F(ConnTestServiceTest, RequestTextIsEscapedInLogLines) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::SetSink([&](std::string_view l) {
    // Log lines may come from more than one thread, so the list is filled under a lock.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // Trace is the most detailed level, so the lines that quote the request are captured.
  logging::UpdateSettings("trace", {});
  IPAddr from = *IPAddr::TryParse("100.64.0.2");
  (void)service_->Handle("POST", "{\"NodeID\":\"evil\\nINJECTED\",\"GUID\":\"g\",\"TestType\":\"x\\u001b[31m\"}",
                         std::nullopt, from, "100.64.0.2:1");
  // The sink refers to local variables and the logger outlives this test, so it is removed before
  // they go out of scope.
  logging::SetSink(nullptr);
  bool saw = false;
  for (const auto& l : lines) {
    // Each line ends in its own line feed; it is taken off so that the search finds only those
    // inside the text.
    std::string_view body = std::string_view(l).substr(0, l.size() - 1);  // the final line feed
    EXPECT_EQ(body.find('\n'), std::string_view::npos) << l;
    EXPECT_EQ(body.find('\x1b'), std::string_view::npos) << l;
    // Also requires the escaped form to be present, since the checks above would pass if the
    // request were never logged.
    saw |= l.find("evil\\nINJECTED - bilateral x\\x1b[31m test requested") != std::string::npos;
  }
  EXPECT_TRUE(saw);
}

TEST(LogTextTest, EscapesControlCharactersAndCuts) {
  EXPECT_EQ(EscapeLogText("plain text"), "plain text");
  // The backslash is doubled as well, so a literal backslash followed by "n" cannot be confused
  // with an escaped line feed. The delete character, 0x7f, is escaped like the control characters
  // below the space.
  EXPECT_EQ(EscapeLogText("a\nb\r\tc\\d\x1b[0m\x7f"), "a\\nb\\r\\tc\\\\d\\x1b[0m\\x7f");
  // The limit counts the text that is kept; the three dots come on top of it.
  EXPECT_EQ(EscapeLogText("abcdef", 3), "abc...");
  EXPECT_EQ(EscapeLogText("h\xc3\xa9"), "h\xc3\xa9");  // UTF-8 stays
}

}  // namespace
}  // namespace palvenor::apiserver
