// The peer-state, settings-push, alert, route, check-run, virtual-device and
// scan-cache methods, called over the daemon's socket in a temporary root,
// against the stand-in central service. Host tools run through a recording
// runner and the firewall through a recorder, so nothing here touches the
// host's network, routes or firewall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/agentrpc/rpc_methods.h"
#include "intern/agentrpc/rpc_server.h"
#include "intern/agentrpc/rpc_test_support.h"
#include "intern/agentrpc/scan_cache.h"
#include "intern/agent/sync_services.h"
#include "intern/central/flags.h"
#include "intern/client/routes.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/routes/user_routes.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/records.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/alerts.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/testing/memory_device.h"
#include "tools/central-sim/server.h"

namespace palvenor::agentrpc {

using agent::FirewalldCheck;
using agent::ForwardBlock;
using agent::InputBlock;
using agent::ProgramControl;
using agent::RequestSync;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The simulated account and the agent's configuration are both built from these three constants.
// If one side used another token, pushes would no longer be recorded as authorised; with another
// GUID, FindNode would not find the node the agent speaks for.
constexpr std::string_view kToken = "tok-alice-1";
constexpr std::string_view kGUID = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kNodeID = "box.acme";

// The firewall as a list of what was asked of it.
class FirewallRecorder final : public FirewallOps {
 public:
  // The flag becomes part of the recorded word, so a test can tell switching on from switching
  // off. IPForwardingEnable below drops its flag and records the same word either way.
  Status SetupFirewallLinux(bool enable) override { return Add(enable ? "setup" : "teardown"); }
  Status VerifyFirewallSetup() override { return Add("verify"); }
  void EnsureLoopbackPath() override { (void)Add("loopback"); }
  Status IPForwardingEnable(bool) override { return Add("forwarding"); }
  void UpdateACLs(const models::Config&) override { (void)Add("acls"); }
  // Records how many devices it was given, so a test can wait for "nat:1" after an add and "nat:0"
  // once the last device is gone. Every device is reported as in place: in_place is resized to
  // match devices, with each element true.
  Status SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) override {
    std::lock_guard lock(mu_);
    calls_.push_back("nat:" + std::to_string(devices.size()));
    in_place.assign(devices.size(), true);
    cv_.notify_all();
    return {};
  }
  // This check and the three after it answer "nothing found" and leave no trace in calls_, as does
  // UpdateForwards. Waiting for one of them with WaitFor would run into the time limit.
  std::vector<std::string> RepairForeignFirewalls(int, const std::string&, bool) override { return {}; }
  Result<FirewalldCheck> CheckFirewalld(int, const std::string&) override { return FirewalldCheck{}; }
  Result<std::vector<InputBlock>> CheckInboundFirewall(int, const std::string&) override {
    return std::vector<InputBlock>{};
  }
  Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string&) override {
    return std::vector<ForwardBlock>{};
  }
  void UpdateForwards() override {}

  // Returns a copy made under the lock, because calls can still be added from another thread while
  // the test looks at the list.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Searches the whole history, not just what comes next: a call recorded before the wait began
  // satisfies it at once. It therefore proves that something was asked at some point, not that it
  // was asked again. Answers false after five seconds without a match.
  bool WaitFor(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return std::ranges::find(calls_, call) != calls_.end(); });
  }

 private:
  // Common path of the recorded calls that need no output value. It always succeeds, so no test
  // here sees a firewall failure, and it wakes a waiting WaitFor after the new entry is in the
  // list.
  Status Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
    return {};
  }
  // Guards calls_; cv_ is signalled after each addition so that WaitFor looks again.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Builds the account through the simulator's own parser, so the document has to follow its format.
// The single node carries the GUID and node id that SetUp writes into the agent's configuration,
// which is what ties the two sides together. It starts without virtual devices, so a test can
// count them from zero.
centralsim::Account SimAccount() {
  nlohmann::json doc = {
      {"AccountID", "acme"},
      {"Users", {{{"Username", "alice@example.com"}, {"Password", "pw"}, {"Token", kToken}}}},
      {"Network", "10.77.0.0/24"},
      {"DNSDomain", "acme.mesh"},
      {"SignalHub", "hub.acme"},
      {"Servers", nlohmann::json::array()},
      {"Nodes", {{{"GUID", kGUID}, {"Name", "box"}, {"NodeID", kNodeID}}}},
  };
  auto account = centralsim::ParseAccount(doc);
  EXPECT_TRUE(account) << account.error().text();
  return *account;
}

// Runs a whole agent in the test process: a real socket server with all methods bound, a simulated
// central service behind it, and recorders in place of host tools and firewall. Tests change state
// through EditConfig or the agent's stores, call a method with Call, then look at the reply, the
// stored configuration, the log, or what the simulator and recorders received.
class RpcMethodsTest : public testing::RpcFixture {
 protected:
  // The order matters in two places. The simulator must run before the configuration is written,
  // since ConfigServer takes its base URL, and the RPC server starts last, so that no call can
  // reach an agent that is only partly prepared. A failed ASSERT here makes the framework skip the
  // test body.
  void SetUp() override {
    SetUpRoot();
    ::mkdir(paths::GetPaths().ConfigDir.c_str(), 0755);
    // Only the state callback is given; the other dependencies keep their defaults. The states are
    // collected under tunnel_mu_ because a method may set them on a thread other than the test's.
    parts_.tunnel = std::make_shared<const wireguard::Lifecycle>(wireguard::Deps{
        .set_tunnel_state = [this](std::string_view s) {
          std::lock_guard lock(tunnel_mu_);
          tunnel_states_.emplace_back(s);
        }});
    parts_.firewall = firewall_;
    // SetRunner replaces a process-wide runner, so TearDown has to take this one out again. The
    // test keeps its own pointer to script outputs and to read which commands were asked for.
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    auto sim = centralsim::Server::Start(SimAccount(), {});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    // Replaces the configuration as a whole, so nothing from an earlier state shines through. Self
    // must be present, because the settings methods refuse a node without it, and its PrivateDNS
    // is the suffix of virtual device names, as in "porch.box.acme.mesh".
    EditConfig([&](models::Config& c) {
      c = config::NewConfig();
      c.Username = "alice@example.com";
      c.AuthToken = std::string(kToken);
      c.Authenticated = true;
      c.AccountID = "acme";
      c.NodeID = std::string(kNodeID);
      c.GUID = std::string(kGUID);
      c.ConfigServer = sim_->BaseURL();
      c.Wireguard.Network = "10.77.0.0/24";
      c.Wireguard.Self = models::Self{};
      c.Wireguard.Self->PrivateDNS = "box.acme.mesh";
    });
    // Tests compare the number of peer states exactly, so the store has to start empty. The same
    // holds for the device list on the next line, whose size ends up in the recorded "nat:" calls.
    TheAgent().peer_states().Update([](stores::PeerStateMap& m) { m.clear(); });
    ASSERT_TRUE(TheAgent().devices().SetDevices({}));
    // A process-wide flag that a settings test may have left set; the push test reads it to see
    // which methods raise it.
    central::configChangedLocally = false;
    StartServer();
  }

  // Serves the agent's methods with the test's hooks and the virtual-device
  // probes given (the real ones where unset).
  void StartServer(VDevProbes probes = {}) {
    // The previous server has to be gone before the new one starts, as both use the same socket
    // path. SetUp has already started one by the time a test calls this again with its own probes.
    server_.reset();
    server_ = std::make_unique<AgentRpcServer>();
    DaemonMethodHooks hooks;
    // This hook and control_ raise the same counter, so syncs_ says that a pass was asked for but
    // not which way the request came.
    hooks.start_sync = [this] { ++syncs_; };
    // A plain pointer into the fixture. control_ is declared after server_ and would be destroyed
    // before it, so TearDown drops the server explicitly while control_ still exists.
    hooks.control = &control_;
    // Left empty, this hook means std::_Exit, which would end the whole test process without a
    // report. Here the call shows up as an ordinary test failure instead.
    hooks.exit_process = [](int) { ADD_FAILURE() << "TestExit ran in a unit test"; };
    hooks.vdev_probes = std::move(probes);
    RegisterDaemonMethods(*server_, SharedAgent(), hooks);
    server_->SetChangeGroups({::getgid()});
    // A failed ASSERT leaves only this function, not its caller. It is the last statement here,
    // and the last step of SetUp too, so nothing is skipped unnoticed within them.
    ASSERT_TRUE(server_->Start(socket_));
  }

  // The server goes first, so that no call is being served while the clock, the WireGuard control
  // and the peer cache are put back. These are process-wide and would otherwise leak into the next
  // test. The runner goes last, after the pause, because a method's background task may still ask
  // for a command.
  void TearDown() override {
    server_.reset();
    SetClock(nullptr);
    wireguard::SetControl(nullptr);
    wireguard::InvalidateWgPeerCache();
    // Background tasks of the methods log; give them their end first.
    std::this_thread::sleep_for(50ms);
    system::SetRunner(nullptr);
  }

  // Calls a method as a real client would, over the socket and with a new client each time. Server
  // and caller are this same process, so both identities come from getuid. A refused call is
  // returned as it is, for the test to compare its text; a successful one is also held against the
  // catalogue, which gives every test a check of the reply's shape for free.
  rpcclient::CallResult Call(const std::string& method, const rpc::Map& args = {}) {
    rpcclient::ClientOptions o;
    o.agent_server_uid = ::getuid();
    o.caller_is_root = ::getuid() == 0;
    o.agent_socket = socket_;
    rpcclient::RPCClient client(o);
    // The wire name has the service prefix, while CheckReply below takes the bare method name as
    // the catalogue lists it.
    auto r = client.ElevateCallAgentWithTimeout("Daemon." + method, args, 15s);
    // Every reply carries only the keys and kinds its catalogue row lists.
    if (r) {
      auto checked = CheckReply(method, r.reply);
      EXPECT_TRUE(checked) << checked.error().text();
    }
    return r;
  }

  // For lines written by work that goes on after the reply was sent. Lines that are there when the
  // call returns can be looked up directly in Log().
  bool WaitForLog(std::string_view text) { return log_.WaitFor(text, 5s); }

  // The settings requests that reached the simulator, whether it accepted them or answered with an
  // override. The list grows over a test; use ClearRequests to count the pushes of one call alone.
  std::vector<centralsim::RecordedRequest> Pushes() { return sim_->central().Requests("/api/client/command"); }

  std::unique_ptr<centralsim::Server> sim_;
  std::shared_ptr<system::RecordingRunner> runner_;
  std::shared_ptr<FirewallRecorder> firewall_ = std::make_shared<FirewallRecorder>();
  std::unique_ptr<AgentRpcServer> server_;
  // Atomic because the methods raise it while the test's own thread reads it.
  std::atomic<int> syncs_{0};
  // The running program as the methods see it: every request for a pass
  // counts.
  struct CountingControl final : ProgramControl {
    // Holds a reference to the fixture's counter, not a copy, so it must not be used after the
    // fixture is gone.
    explicit CountingControl(std::atomic<int>& n) : n(n) {}
    void RequestSync() override { ++n; }
    std::atomic<int>& n;
  } control_{syncs_};
  // The tunnel states shown by the methods' tunnel lifecycle.
  std::mutex tunnel_mu_;
  // Guarded by tunnel_mu_; holds the states in the order they were set, with repeats kept.
  std::vector<std::string> tunnel_states_;
};

// ---- tunnel control ----

TEST_F(RpcMethodsTest, TunnelStartGoesThroughTheWiredLifecycle) {
  // The device answers, so the start runs no link command and shows the
  // state it finds.
  auto dev = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
  // A device with a name and no peers is enough: what counts for the start is that the control can
  // answer for the interface at all.
  wireguard::Device d;
  d.name = paths::WgInterface();
  dev->Set(d);
  wireguard::SetControl(dev);
  ASSERT_TRUE(Call("TunnelControl", {{"Command", "start"}}));
  {
    std::lock_guard lock(tunnel_mu_);
    // Compares the whole list, so an extra state in between or a repeated one fails as well as a
    // wrong order.
    EXPECT_EQ(tunnel_states_, (std::vector<std::string>{"Starting", "Running"}));
  }
  for (const auto& call : runner_->call_texts()) EXPECT_FALSE(call.starts_with("ip link")) << call;
}

// ---- peer state and liveness ----

TEST_F(RpcMethodsTest, PeersStateMapWindowsOnTheInjectedClock) {
  using wireguard::Key;
  // With a clock that stands still, ages such as 240 s and 241 s are still exact when the method
  // computes them. On the real clock the time between preparing the peers and the call would push
  // the 240 s case over its limit.
  Time now = Time::FromUnix(1'800'000'000);
  auto clock = std::make_shared<FakeClock>(now);
  SetClock(clock);
  struct Case {
    const char* node;
    Duration handshake_age;  // negative: no handshake on the device
    bool stored_alive_wg;
    bool want_alive_wg;
  };
  // In the first two rows the stored flag is the opposite of the expected one, so a method that
  // merely copied the store would fail both. The last row is the one case where the copy is right.
  const Case cases[] = {
      {"exact.acme", 240s, false, true},      // 240 s is still alive
      {"older.acme", 241s, true, false},      // one second more is not
      {"nohandshake.acme", -1s, true, true},  // zero handshake keeps the stored flag
  };
  std::vector<models::Peer> peers;
  wireguard::Device d;
  d.name = paths::WgInterface();
  for (const auto& c : cases) {
    // The configuration holds the key as text and the device holds it as bytes. Both come from the
    // same key, since it is the only thing the two records share: a device peer has no node id to
    // match by.
    Key k = *Key::GeneratePrivate().PublicKey();
    models::Peer p;
    p.NodeID = c.node;
    p.PublicKey = k.Base64();
    peers.push_back(p);
    wireguard::DevicePeer dp{.public_key = k};
    // A negative age leaves last_handshake at its zero value, which is how a peer that never shook
    // hands looks.
    if (c.handshake_age >= 0s) dp.last_handshake = now.Add(-c.handshake_age);
    // The first peer carries the whole network: an active relay.
    if (peers.size() == 1) dp.allowed_ips = {*IPPrefix::Parse("10.77.0.0/24")};
    d.peers.push_back(dp);
    stores::PeerState st;
    st.IsAliveWG = c.stored_alive_wg;
    TheAgent().peer_states().UpdatePeerState(c.node, st);
  }
  auto dev = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
  dev->Set(d);
  wireguard::SetControl(dev);
  EditConfig([&](models::Config& c) { c.Wireguard.Peers = peers; });

  // The recent-contact window: a dead peer heard from 134 s ago shows its
  // previous method, at 135 s it shows dead; a previous 0 or 5 never shows.
  struct Recent {
    const char* node;
    Duration contact_age;
    stores::ConnectionState prev;
    stores::ConnectionState want;
  };
  using enum stores::ConnectionState;
  // The limit is exclusive, unlike the 240 s for handshakes: 134 s is less than 135 s and shows
  // Relayed, while exactly 135 s shows Dead. The last two are recent enough at 10 s, but their
  // previous method is itself Unknown or Dead and so says nothing better. None of the four is a
  // configured peer, which shows that the view covers stored states without one.
  const Recent recents[] = {
      {"r134.acme", 134s, Relayed, Relayed},
      {"r135.acme", 135s, Relayed, Dead},
      {"rprev0.acme", 10s, Unknown, Dead},
      {"rprev5.acme", 10s, Dead, Dead},
  };
  for (const auto& r : recents) {
    stores::PeerState st;
    st.ConnectMethod = Dead;
    st.ConnectMethodPrev = r.prev;
    st.LastContact = now.Add(-r.contact_age);
    TheAgent().peer_states().UpdatePeerState(r.node, st);
  }

  auto r = Call("GetPeersStateMap");
  ASSERT_TRUE(r) << r.text();
  // As gives a pointer into the reply, null when the value is of another kind. It is valid as long
  // as r lives, so r must stay in scope for the checks below.
  const auto* map = r.reply.at("PeerStateMap").As<stores::PeerStateMap>();
  ASSERT_NE(map, nullptr);
  // Three configured peers with a stored state and four that are only stored make seven. A larger
  // number would mean that a configured peer was added a second time under another key.
  EXPECT_EQ(map->size(), std::size(cases) + std::size(recents));
  for (const auto& c : cases) {
    EXPECT_EQ(map->at(c.node).IsAliveWG, c.want_alive_wg) << c.node;
  }
  EXPECT_TRUE(map->at("exact.acme").IsActiveRelay);
  EXPECT_FALSE(map->at("older.acme").IsActiveRelay);
  for (const auto& rc : recents) {
    EXPECT_EQ(map->at(rc.node).ConnectMethod, rc.want) << rc.node;
    EXPECT_FALSE(map->at(rc.node).LastContactAgo.empty());
  }
  // The store keeps its own values.
  EXPECT_EQ(TheAgent().peer_states().GetPeerState("r134.acme").first.ConnectMethod, Dead);
  EXPECT_TRUE(TheAgent().peer_states().GetPeerState("older.acme").first.IsAliveWG);
}

// Liveness at the hub is shown from each configured peer's hub handshake
// time at read time (at most 240 s old), for a peer without a stored state
// too; the store keeps its own values.
TEST_F(RpcMethodsTest, HubLivenessShownFromTheHubHandshake) {
  Time now = Time::FromUnix(1'800'000'000);
  SetClock(std::make_shared<FakeClock>(now));
  struct Case {
    const char* node;
    Duration hub_age;  // negative: no hub handshake sent
    bool stored;       // has a stored state (with IsAliveWGHub set)
    // Again the stored flag is set in all stored rows, so h241 and never have to be cleared by the
    // view. The last two have no stored state: both must appear in the reply nevertheless, one
    // alive at 10 s and one not at 3600 s.
    bool want;
  } cases[] = {
      {"h240.acme", 240s, true, true},
      {"h241.acme", 241s, true, false},
      {"never.acme", -1s, true, false},
      {"fresh.acme", 10s, false, true},
      {"stale.acme", 3600s, false, false},
  };
  std::vector<models::Peer> peers;
  for (const auto& c : cases) {
    models::Peer p;
    p.NodeID = c.node;
    p.PublicKey = std::string("key-") + c.node;
    if (c.hub_age >= 0s) p.LastHandshakeHub = now.Add(-c.hub_age);
    peers.push_back(p);
    if (c.stored) {
      stores::PeerState st;
      st.IsAliveWGHub = true;
      st.ConnectMethod = stores::ConnectionState::Direct;
      TheAgent().peer_states().UpdatePeerState(c.node, st);
    }
  }
  EditConfig([&](models::Config& c) { c.Wireguard.Peers = peers; });
  // Taken before the first call and compared at the end. Since fresh.acme and stale.acme get a
  // state in the view only, a method that wrote them back would make the two maps differ.
  const auto stored = TheAgent().peer_states().GetPeersStateMap();

  auto r = Call("GetPeersStateMap");
  ASSERT_TRUE(r) << r.text();
  const auto* map = r.reply.at("PeerStateMap").As<stores::PeerStateMap>();
  ASSERT_NE(map, nullptr);
  auto a = Call("GetAgentState");
  ASSERT_TRUE(a) << a.text();
  const auto* status = a.reply.at("PeersStatus").As<stores::PeerStateMap>();
  ASSERT_NE(status, nullptr);
  // Two methods show peer states, and both must fill in the hub liveness in the same way. Checking
  // them in one loop keeps them from drifting apart.
  for (const auto* view : {map, status}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(view->contains(c.node)) << c.node;
      EXPECT_EQ(view->at(c.node).IsAliveWGHub, c.want) << c.node;
      EXPECT_EQ(view->at(c.node).NodeID, c.node);
    }
  }
  EXPECT_EQ(map->at("h241.acme").ConnectMethod, stores::ConnectionState::Direct) << "other fields as stored";
  EXPECT_EQ(TheAgent().peer_states().GetPeersStateMap(), stored) << "a read changes nothing";
}

TEST_F(RpcMethodsTest, ForceRelayRetestCountsOnlyRelayedPeers) {
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'800'000'000));
  SetClock(clock);
  using enum stores::ConnectionState;
  std::vector<models::Peer> peers(4);
  const char* ids[] = {"a.relay.acme", "b.relay.acme", "c.direct.acme", "d.nostate.acme"};
  // The fourth peer gets no stored state below. It must be left out of the count like the direct
  // one, not taken for a relayed peer.
  for (int i = 0; i < 4; ++i) peers[i].NodeID = ids[i];
  EditConfig([&](models::Config& c) { c.Wireguard.Peers = peers; });
  for (auto [id, state] : {std::pair{ids[0], Relayed}, {ids[1], Relayed}, {ids[2], Direct}}) {
    stores::PeerState st;
    st.ConnectMethod = state;
    // A back-off well under way: four failures and the next check an hour off. After the retest
    // both fields must have changed for relayed peers and neither for others.
    st.DirectCheckFailed = 4;
    st.DirectCheckNext = Now().Add(1h);
    TheAgent().peer_states().UpdatePeerState(id, st);
  }
  auto one = Call("ForceRelayRetest", {{"search", "a.relay"}});
  ASSERT_TRUE(one) << one.text();
  // The search text is a part of the node id: "a.relay" is found in a.relay.acme and not in
  // b.relay.acme.
  EXPECT_EQ(one.reply.at("count").AsInt64(), 1);
  auto all = Call("ForceRelayRetest");
  ASSERT_TRUE(all);
  // The first call already made a.relay.acme due, yet it counts again. The number is that of
  // relayed peers matched, not of peers whose schedule changed.
  EXPECT_EQ(all.reply.at("count").AsInt64(), 2);
  auto b = TheAgent().peer_states().GetPeerState("b.relay.acme").first;
  EXPECT_EQ(b.DirectCheckFailed, 0);
  // Exact equality works because the clock does not advance between the call and this line.
  EXPECT_EQ(b.DirectCheckNext, Now());
  EXPECT_EQ(TheAgent().peer_states().GetPeerState("c.direct.acme").first.DirectCheckFailed, 4);
  EXPECT_THAT(Log(), HasSubstr("Forced relay retest for peer b.relay.acme"));
}

TEST_F(RpcMethodsTest, PeerChecksAndLastContactArguments) {
  auto missing = Call("CheckPeerAlive");
  EXPECT_EQ(missing.text(), "missing SecureIP");
  auto unknown = Call("CheckPeerAlive", {{"SecureIP", "10.77.0.99"}});
  EXPECT_EQ(unknown.text(), "no peer with SecureIP 10.77.0.99");
  EXPECT_EQ(Call("GetPeerLastContact").text(), "PublicKey required");
  // A key nobody has is no error here: the reply carries the zero time, which callers have to read
  // as "never" and not as a date.
  auto zero = Call("GetPeerLastContact", {{"PublicKey", "AAAA"}});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero.reply.at("LastContact").AsTime()->IsZero());
  auto cloak = Call("GetCloakEndpoints");
  ASSERT_TRUE(cloak);
  EXPECT_EQ(cloak.reply.size(), 1u) << "without a proxy only the port";
  EXPECT_EQ(cloak.reply.at("ProxyPort").AsInt64(), 0);
}

// ---- settings push ----

TEST_F(RpcMethodsTest, SettingsPushCarriesExactBodyAndToken) {
  struct Case {
    const char* method;
    rpc::Map args;
    const char* body;
    bool changed_locally;
  };
  const std::string id(kNodeID);
  // Bodies are compared as raw text, so the order of the keys is fixed too. The access list "
  // x.acme , y.acme,x.acme," is split at commas and trimmed; the second x.acme and the empty piece
  // after the last comma fall away, leaving x and y, each with both rights. Without an argument,
  // SetACL sends an empty list rather than refusing. Only SetCloak leaves the changed-locally flag
  // down.
  const Case cases[] = {
      {"SetCloak", {{"Cloak", true}}, R"({"command":"update_fields","nodeId":"box.acme","fields":{"cloak":true}})",
       false},
      {"SetGateway", {{"Gateway", true}},
       R"({"command":"update_fields","nodeId":"box.acme","fields":{"networkgateway":true}})", true},
      {"SetAccessControl", {{"Enabled", false}},
       R"({"command":"update_fields","nodeId":"box.acme","fields":{"accesscontrol":false}})", true},
      {"SetACL", {{"ACL", " x.acme , y.acme,x.acme,"}},
       R"({"command":"update_fields","nodeId":"box.acme","fields":{"acl":[{"id":"x.acme","device":true,"network":true},{"id":"y.acme","device":true,"network":true}]}})",
       true},
      {"SetACL", {}, R"({"command":"update_fields","nodeId":"box.acme","fields":{"acl":[]}})", true},
  };
  // Peers the access list can name; z has no right, so no account-wide entry.
  EditConfig([](models::Config& cfg) {
    std::vector<models::Peer> peers(3);
    peers[0].NodeID = "x.acme";
    peers[1].NodeID = "y.acme";
    peers[2].NodeID = "z.acme";
    cfg.Wireguard.Peers = peers;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case starts with no recorded requests and the flag down; otherwise the count of one
    // push and the flag's value would include the cases before it.
    sim_->central().ClearRequests();
    central::configChangedLocally = false;
    auto r = Call(c.method, c.args);
    ASSERT_TRUE(r) << r.text();
    auto pushes = Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].raw_body, c.body);
    // The simulator records that the token was valid instead of the token itself. A wrong or
    // missing token would therefore show here as a different text.
    EXPECT_EQ(pushes[0].authorization, "Bearer <valid>");
    EXPECT_EQ(pushes[0].status, 200);
    EXPECT_EQ(central::configChangedLocally.load(), c.changed_locally);
  }
  // Read after all cases, so it shows their sum. The access list is empty because the last case
  // cleared what the one before it had stored.
  models::Config stored = Stored();
  EXPECT_TRUE(stored.Wireguard.Self->Cloak);
  EXPECT_TRUE(stored.Wireguard.Self->NetworkGateway);
  EXPECT_FALSE(stored.AccessControl);
  EXPECT_TRUE(stored.Wireguard.Self->ACL.empty());
  EXPECT_GE(syncs_.load(), 1) << "SetCloak asks for a sync pass";
  // The simulator applied the pushes to its own node record, so this confirms that the bodies were
  // understood and not only well formed.
  auto node = sim_->central().FindNode(std::string(kGUID));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->cloak);
  EXPECT_TRUE(node->network_gateway);
  EXPECT_TRUE(firewall_->WaitFor("acls")) << "the access-control sets follow";

  auto ac = Call("GetAccessControl");
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac.reply.at("Message").AsString() ? *ac.reply.at("Message").AsString() : "", "Access control disabled");
}

TEST_F(RpcMethodsTest, SettingsPushRefusalsAreOnlyLogged) {
  // A wrong kind is refused, not converted: neither the text "yes" nor the number 1 passes for a
  // boolean, and a missing value is no default. The empty list of pushes afterwards shows that the
  // check comes before the push.
  EXPECT_EQ(Call("SetGateway", {{"Gateway", "yes"}}).text(), "error converting gateway setting");
  EXPECT_EQ(Call("SetCloak", {{"Cloak", 1}}).text(), "error converting cloak setting");
  EXPECT_EQ(Call("SetAccessControl").text(), "invalid Enabled parameter");
  EXPECT_THAT(Call("SetACL", {{"ACL", 7}}).text(), HasSubstr("ACL: acl: unsupported value type"));
  EXPECT_TRUE(Pushes().empty()) << "refused before anything changes";

  // Before the first download there is no node record to change.
  EditConfig([](models::Config& c) { c.Wireguard.Self.reset(); });
  const std::string no_self = "this node has no configuration from the server yet; run: palvenor login";
  EXPECT_EQ(Call("SetCloak", {{"Cloak", true}}).text(), no_self);
  EXPECT_EQ(Call("SetGateway", {{"Gateway", true}}).text(), no_self);
  EXPECT_TRUE(Pushes().empty());
  EditConfig([](models::Config& c) { c.Wireguard.Self = models::Self{}; });

  // The local change is saved before the push and is not undone when the server refuses it. The
  // call succeeds and returns the new configuration, while the 503 and its body appear only in the
  // log.
  sim_->central().AddOverride({.path = "/api/client/command", .status = 503, .body = "busy"});
  auto r = Call("SetGateway", {{"Gateway", true}});
  ASSERT_TRUE(r) << r.text();
  EXPECT_THAT(Log(), HasSubstr("Server returned status 503 for gateway update: busy"));
  EXPECT_TRUE(Stored().Wireguard.Self->NetworkGateway) << "the local change stays";
  ASSERT_TRUE(r.reply.at("config").AsString());
  EXPECT_THAT(*r.reply.at("config").AsString(), HasSubstr("\"NetworkGateway\":true"));
}

TEST_F(RpcMethodsTest, SlowCentralServiceDoesNotHoldTheConfigurationLock) {
  // Holds back only the answer to the push, for two seconds. That is the span in which the test
  // tries to take the lock.
  sim_->central().AddOverride({.path = "/api/client/command", .delay = 2s});
  std::atomic<bool> answered{false};
  // The call has to run on its own thread, since it blocks for as long as the simulator does.
  // Until the join below, use only EXPECT in the test body: an ASSERT would return with the thread
  // still joinable, and destroying it then ends the process.
  std::thread call([&] {
    EXPECT_TRUE(Call("SetAccessControl", {{"Enabled", true}}));
    answered = true;
  });
  // Wait until the push is on its way, then take the lock as the sync
  // pass's save does.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Stored().AccessControl == false && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  {
    // An exclusive lock has to wait for readers as well as writers, so this would notice a push
    // that holds the lock in either way.
    std::unique_lock lock(TheAgent().config().Mutex());
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 500ms) << "the push runs after the lock is released";
  // Gives the measured time its meaning. Had the call already finished, the lock would have been
  // free in any case and a short wait would prove nothing.
  EXPECT_FALSE(answered.load()) << "the push was still in flight";
  call.join();
  EXPECT_EQ(Pushes().size(), 1u);
}

// ---- alerts and NAT statistics ----

TEST_F(RpcMethodsTest, AlertsOfTheLastTwelveHours) {
  Time now = Time::FromUnix(1'800'000'000);
  SetClock(std::make_shared<FakeClock>(now));
  auto& store = TheAgent().alerts();
  {
    // The lock lives in a block of its own and must be released before the call: GetAlerts needs
    // the same store, and the test would otherwise wait for a reply that cannot come.
    std::unique_lock lock(store.Mu);
    store.Alerts.clear();
    // Two pairs around the limit: 13 h and exactly 12 h are dropped, 12 h less a millisecond and 1
    // s are kept. The expected first entry, the older of the two kept, also shows that the stored
    // order survives.
    const Duration ages[] = {13h, 12h, 12h - 1ms, 1s};
    for (Duration age : ages) {
      stores::Alert a;
      a.Event = stores::kAlertConnected;
      a.Short = FormatDuration(age);
      a.Created = now.Add(-age);
      store.Alerts.push_back(a);
    }
  }
  auto r = Call("GetAlerts");
  ASSERT_TRUE(r) << r.text();
  const auto* list = r.reply.at("Alerts").As<std::vector<stores::Alert>>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u) << "exactly 12 hours old is out, a moment younger is in";
  EXPECT_EQ(list->at(0).Created, now.Add(-(12h - 1ms)));
  EXPECT_FALSE(list->at(1).CreatedAgo.empty());
  EXPECT_EQ(r.reply.at("RecentCount").AsInt64(), 2);

  EXPECT_EQ(Call("UpdateAlerts").text(), "UpdateAlerts: missing or malformed Alerts argument");
  models::Alerts bad{true, std::vector<models::Webhook>{{"file:///etc/passwd", "", ""}}};
  EXPECT_THAT(Call("UpdateAlerts", {{"Alerts", rpc::Value::Of(bad)}}).text(), HasSubstr("http or https"));
  // The second URL breaks two rules at once, having user information and a link-local address. The
  // expected text names the user information, which fixes the order of the checks; the third URL
  // is the same address without it and gets the address message.
  for (const auto& [url, why] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:22/", "webhook URL must not point at this machine (loopback address)"},
           {"http://user:pw@169.254.169.254/", "webhook URL must not carry a user name or password"},
           {"http://169.254.169.254/latest/meta-data", "webhook URL must not point at a link-local address"},
       }) {
    models::Alerts refused{true, std::vector<models::Webhook>{{url, "", ""}}};
    EXPECT_EQ(Call("UpdateAlerts", {{"Alerts", rpc::Value::Of(refused)}}).text(), "UpdateAlerts: " + why) << url;
  }
  models::Alerts good{true, std::vector<models::Webhook>{{"https://hooks.example/y", "Client", "k2"}}};
  ASSERT_TRUE(Call("UpdateAlerts", {{"Alerts", rpc::Value::Of(good)}}));
  // Compares the whole record, so anything left behind by the refused updates above would show.
  EXPECT_EQ(Stored().Alerts, good);
  EXPECT_EQ(Call("ClearAlerts").reply.at("Success").AsBool(), true);
  // Taken only after ClearAlerts has returned, for the same reason as the block at the start: the
  // method needs this lock itself.
  std::shared_lock lock(store.Mu);
  EXPECT_TRUE(store.Alerts.empty());
}

TEST_F(RpcMethodsTest, NATStatisticsKeys) {
  // The total comes from the tool's own counter and is deliberately not the sum of the listing,
  // which has one TCP and one UDP line. A method that counted lines would answer 2 instead of 7.
  runner_->OnOutput({"conntrack", "-C"}, "7\n");
  runner_->OnOutput({"conntrack", "-L", "-n"},
                    "tcp      6 431999 ESTABLISHED src=10.0.0.2 dst=10.0.0.1 sport=1 dport=2\n"
                    "udp      17 29 src=10.0.0.2 dst=10.0.0.1 sport=3 dport=4\n");
  runner_->OnOutput({"conntrack", "-L", "-n", "-o", "extended"},
                    "ipv4     2 tcp      6 431999 ESTABLISHED src=10.0.0.2 dst=10.0.0.1 sport=1 dport=2\n");
  auto plain = Call("GetNATStats");
  ASSERT_TRUE(plain) << plain.text();
  std::set<std::string> keys;
  for (const auto& [k, v] : plain.reply) keys.insert(k);
  // The exact set of keys: without "Detailed" there must be no "entries", and icmp_entries is
  // present although the listing has no such line.
  EXPECT_EQ(keys, (std::set<std::string>{"Success", "icmp_entries", "tcp_entries", "total_entries", "udp_entries"}));
  EXPECT_EQ(plain.reply.at("total_entries").AsInt64(), 7);
  EXPECT_EQ(plain.reply.at("tcp_entries").AsInt64(), 1);
  auto detailed = Call("GetNATStats", {{"Detailed", true}});
  ASSERT_TRUE(detailed);
  ASSERT_TRUE(detailed.reply.contains("entries"));

  // 127 is the status a shell gives for a command it cannot find. A missing tool is not treated as
  // an error: the call succeeds, and the counts are left out rather than shown as zero.
  runner_->OnOutput({"conntrack"}, "", 127);
  auto none = Call("GetNATStats", {{"Detailed", true}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none.reply.size(), 1u) << "without the tool only Success";
}

// ---- identity and probe check runs ----

TEST_F(RpcMethodsTest, CheckRunsWithoutATunnelNameTheReason) {
  std::vector<models::Peer> peers(2);
  peers[0].PrivateDNS = "a.acme.mesh";
  peers[0].SecureIP = "10.77.0.5";
  peers[1].PrivateDNS = "b.acme.mesh";
  peers[1].Capabilities = "probe";
  struct Case {
    bool authenticated;
    const char* reason;
  };
  // No WireGuard control is set in this test, so the tunnel counts as down in both cases. The
  // login alone decides the reason, and the rows come out the same either way.
  for (const auto& c : {Case{true, "tunnel stopped"}, Case{false, "not authenticated - run: palvenor login"}}) {
    EditConfig([&](models::Config& cfg) {
      cfg.Authenticated = c.authenticated;
      cfg.Wireguard.Peers = peers;
    });
    auto id = Call("RunIDChecks");
    ASSERT_TRUE(id) << id.text();
    EXPECT_EQ(*id.reply.at("Reason").AsString(), c.reason);
    const auto* rows = id.reply.at("IDChecks").As<std::vector<rpctypes::IDCheckResult>>();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->size(), 2u);
    // Every peer still gets a row, so a client can list them all. The -1 marks a time that was not
    // measured, as opposed to a quick answer of 0 ms.
    EXPECT_EQ(rows->at(0), (rpctypes::IDCheckResult{"a.acme.mesh", "10.77.0.5", "no tunnel", -1, "-", ""}));
    auto probe = Call("RunProbeChecks");
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe.reply.at("Reason").AsString(), c.reason);
    const auto* prow = probe.reply.at("ProbeChecks").As<std::vector<rpctypes::IDProbeResult>>();
    ASSERT_NE(prow, nullptr);
    ASSERT_EQ(prow->size(), 2u);
    // This peer has the probe capability and is skipped all the same: the missing tunnel is
    // reported ahead of anything about the peer.
    EXPECT_EQ(prow->at(1).Skip, "no tunnel");
    EXPECT_EQ(prow->at(1).Caps, "probe");
    EXPECT_EQ(prow->at(1).ConnMode, "-");
  }
}

// A TCP port on loopback that nothing listens on.
int ClosedPort() {
  // Binding to port 0, which the zeroed address asks for, lets the kernel choose a free port, and
  // getsockname then tells which. The socket never listens and is closed before the return, so a
  // connection to that port is refused at once instead of running into a time limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order, while HostIDPort is used as an ordinary
  // number.
  return ntohs(a.sin_port);
}

TEST_F(RpcMethodsTest, CheckRunRowsWithTheTunnelUp) {
  // The control alone makes the tunnel count as running; the device needs no peers, because these
  // rows are built from the configuration and the stored states.
  auto dev = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
  wireguard::SetControl(dev);
  Time now = Now();
  std::vector<models::Peer> peers(3);
  peers[0].PrivateDNS = "off.acme.mesh";
  peers[0].NodeID = "off.acme";
  // Last seen at the hub 400 s ago, which is too long, so the peer is offline in both runs in
  // spite of its probe capability. The other two have no hub time at all and are not taken for
  // offline.
  peers[0].ConnectedHub = now.Add(-400s);
  peers[0].Capabilities = "probe";
  peers[1].PrivateDNS = "old.acme.mesh";  // no identity responder: the host API
  peers[1].NodeID = "old.acme";
  peers[1].SecureIP = "127.0.0.1";
  peers[1].HostIDPort = ClosedPort();
  // Together with the Direct state stored below, this peer tells the two runs apart: the identity
  // run shows it as "rhost", the probe run as "ok".
  peers[1].RelayHost = true;
  peers[2].PrivateDNS = "new.acme.mesh";
  peers[2].NodeID = "new.acme";
  peers[2].Capabilities = "probe";
  peers[2].SecureIP = "127.0.0.1";
  EditConfig([&](models::Config& c) { c.Wireguard.Peers = peers; });
  stores::PeerState direct;
  direct.ConnectMethod = stores::ConnectionState::Direct;
  TheAgent().peer_states().UpdatePeerState("old.acme", direct);

  auto id = Call("RunIDChecks");
  ASSERT_TRUE(id) << id.text();
  // The key is left out when the tunnel runs, not sent empty, so clients can test for its
  // presence.
  EXPECT_FALSE(id.reply.contains("Reason"));
  const auto* rows = id.reply.at("IDChecks").As<std::vector<rpctypes::IDCheckResult>>();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0), (rpctypes::IDCheckResult{"off.acme.mesh", "", "offline", -1, "-", ""}));
  // The port is closed, so there is no response, but the attempt was made: the test type is set
  // and the time is at least 0, where the offline row has -1.
  EXPECT_EQ(rows->at(1).Response, "-");
  EXPECT_EQ(rows->at(1).ConnMode, "rhost");
  EXPECT_EQ(rows->at(1).TestType, "tcp");
  EXPECT_GE(rows->at(1).ElapsedMs, 0);

  // No proxy runs here: the probe-capable peer is not tested.
  auto probe = Call("RunProbeChecks");
  ASSERT_TRUE(probe) << probe.text();
  const auto* prow = probe.reply.at("ProbeChecks").As<std::vector<rpctypes::IDProbeResult>>();
  ASSERT_NE(prow, nullptr);
  ASSERT_EQ(prow->size(), 3u);
  EXPECT_EQ(prow->at(0).Skip, "offline");
  EXPECT_EQ(prow->at(0).ConnMode, "-");
  EXPECT_EQ(prow->at(1).Skip, "no probe cap");
  EXPECT_EQ(prow->at(1).ConnMode, "ok") << "a relay host stored as direct";
  // This peer is online and has the capability, so the missing proxy is the last thing left to
  // stop the probe. It also has no stored state, hence the "?" as its mode.
  EXPECT_EQ(prow->at(2).Skip, "no proxy");
  EXPECT_EQ(prow->at(2).ConnMode, "?");
  EXPECT_EQ(prow->at(2).ProbeRTT, 0);
}

TEST(IDCheckModeTest, ShortForms) {
  using enum stores::ConnectionState;
  struct Case {
    stores::ConnectionState s;
    bool relay_host;
    const char* want;
  };
  // The relay host flag is looked at before the state, so Direct with the flag gives "rhost". The
  // RHost state without the flag gives "dir". A number outside the enumeration, here 9, must give
  // "?" too, since a state can be stored as any integer.
  for (const auto& c : {Case{Direct, true, "rhost"}, Case{Unknown, false, "?"}, Case{Direct, false, "dir"},
                        Case{Local, false, "loc"}, Case{Relayed, false, "rly"}, Case{RHost, false, "dir"},
                        Case{Dead, false, "-"}, Case{static_cast<stores::ConnectionState>(9), false, "?"}}) {
    EXPECT_EQ(IDCheckMode(c.s, c.relay_host), c.want) << static_cast<int>(c.s);
  }
}

// ---- routes ----

class RouteMethodsTest : public RpcMethodsTest {
 protected:
  // Sets up two gateways, gwa at index 0 and gwb at index 1, known by the same key in the
  // configuration and on the memory device. The index is used in keys_ and Allowed as well.
  void SetUp() override {
    RpcMethodsTest::SetUp();
    // The routes these tests add name networks, which resolve to themselves
    // without a look-up.
    std::vector<models::Peer> peers(2);
    for (int i = 0; i < 2; ++i) {
      peers[i].NodeID = i == 0 ? "gwa.acme" : "gwb.acme";
      peers[i].Name = i == 0 ? "gwa" : "gwb";
      peers[i].NetworkGateway = true;
      peers[i].SecureIP = i == 0 ? "10.77.0.2" : "10.77.0.3";
      keys_[i] = *wireguard::Key::GeneratePrivate().PublicKey();
      peers[i].PublicKey = keys_[i].Base64();
    }
    EditConfig([&](models::Config& c) { c.Wireguard.Peers = peers; });
    dev_ = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
    wireguard::Device d;
    d.name = paths::WgInterface();
    for (int i = 0; i < 2; ++i) {
      // Each peer starts with just its own address, so in these tests a list of one entry means
      // "carries no route" and a second entry is a route.
      d.peers.push_back({.public_key = keys_[i], .allowed_ips = {*IPPrefix::Parse(peers[i].SecureIP + "/32")}});
    }
    dev_->Set(d);
    wireguard::SetControl(dev_);
    // The cache may still hold peers of another test's device; without this the methods could work
    // from keys that this device does not have.
    wireguard::InvalidateWgPeerCache();
  }

  // Reads what the device really holds, not what the configuration says, so it shows whether a
  // route change was carried out. The result is empty when the peer is not on the device.
  std::vector<std::string> Allowed(int i) {
    std::vector<std::string> out;
    for (const auto& p : dev_->Snapshot().peers) {
      if (p.public_key == keys_[i]) {
        for (const auto& a : p.allowed_ips) out.push_back(a.String());
      }
    }
    return out;
  }
  // Returns a copy, because the pointer from As leads into a reply that ends with this function.
  models::Routes Routes() {
    auto r = Call("GetRoutes");
    EXPECT_TRUE(r) << r.text();
    return *r.reply.at("Routes").As<models::Routes>();
  }

  wireguard::Key keys_[2];
  std::shared_ptr<wireguard::testing::MemoryDevice> dev_;
};

TEST_F(RouteMethodsTest, UpdateRoutesKeepsUnresolvedAndRefusesDefaultRoutes) {
  struct Case {
    const char* name;
    rpc::Value routes;
    std::string error;
    size_t stored;
  };
  // The same shape as the typed record, but as plain maps and lists. The second route has no
  // resolved addresses and the third has an empty destination; both must be stored and not
  // dropped, which gives the count of 3.
  nlohmann::json generic = {
      {"enabled", true},
      {"gateway", "gwa.acme"},
      {"routes",
       {{{"dest", "10.9.0.0/24"}, {"gateway", ""}, {"resolved_ips", {"10.9.0.0/24"}}, {"enabled", true}},
        {{"dest", "printer.lan"}, {"gateway", "gwb.acme"}, {"enabled", true}},
        {{"dest", ""}, {"enabled", false}}}},
  };
  rpc::Map as_map;
  // Turns JSON into RPC values by calling itself through the self parameter, since a lambda has no
  // name of its own to call. What is no object, list or boolean is read as text, so a number in
  // the document would throw.
  auto to_value = [](auto& self, const nlohmann::json& j) -> rpc::Value {
    if (j.is_object()) {
      rpc::Map m;
      for (const auto& [k, v] : j.items()) m[k] = self(self, v);
      return m;
    }
    if (j.is_array()) {
      rpc::List l;
      for (const auto& v : j) l.push_back(self(self, v));
      return l;
    }
    if (j.is_boolean()) return j.get<bool>();
    return j.get<std::string>();
  };
  models::Routes with_default;
  with_default.Enabled = true;
  // The destination looks harmless; the default route is hidden in the resolved addresses. This
  // shows that the check covers them and not just Dest.
  with_default.Routes = std::vector<models::Route>{{.Dest = "x", .ResolvedIPs = std::vector<std::string>{"0.0.0.0/0"}}};
  models::Routes no_list;
  // The rows build on each other. The refused second row expects 3 because the list of the first
  // must still be stored, and the third then replaces it with an empty list.
  const Case cases[] = {
      {"generic map", to_value(to_value, generic), "", 3},
      {"default route", rpc::Value::Of(with_default),
       "routing all traffic is not supported - specify individual subnets or domains", 3},
      {"absent list", rpc::Value::Of(no_list), "", 0},
  };
  EXPECT_EQ(Call("UpdateRoutes").text(), "missing Routes in args");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("UpdateRoutes", {{"Routes", c.routes}});
    EXPECT_EQ(r.text(), c.error);
    if (r) EXPECT_TRUE(WaitForLog("routes - route changes applied"));
    auto stored = Stored().Routes;
    ASSERT_TRUE(stored.Routes.has_value()) << "an absent list is stored empty";
    EXPECT_EQ(stored.Routes->size(), c.stored);
  }
}

// The recomputation after UpdateRoutes and the immediate write of
// EnableRoute and DisableRoute carry a route by the same gateway rule as the
// sync pass's plan: a route without a gateway of its own goes through the
// default one, and a gateway text names its peer in any letter case.
TEST_F(RouteMethodsTest, GatewayRuleOfThePlanForDefaultGatewayAndLetterCase) {
  using Strings = std::vector<std::string>;
  // Waits up to five seconds for a condition and reports nothing itself; the comparison that
  // follows each use decides whether the state was reached.
  auto settle = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  models::Routes wanted{.Enabled = true, .Gateway = "GWB"};
  wanted.Routes = std::vector<models::Route>{
      {.Dest = "10.9.0.0/24", .Gateway = "", .ResolvedIPs = Strings{"10.9.0.0/24"}, .Enabled = true},
      {.Dest = "10.8.0.0/24", .Gateway = "GWA.ACME", .ResolvedIPs = Strings{"10.8.0.0/24"}, .Enabled = true},
  };
  ASSERT_TRUE(Call("UpdateRoutes", {{"Routes", rpc::Value::Of(wanted)}}));
  ASSERT_TRUE(WaitForLog("routes - route changes applied"));
  EXPECT_EQ(Allowed(0), (Strings{"10.77.0.2/32", "10.8.0.0/24"}));
  EXPECT_EQ(Allowed(1), (Strings{"10.77.0.3/32", "10.9.0.0/24"}));

  ASSERT_TRUE(Call("DisableRoute", {{"Dest", "10.9.0.0/24"}}));
  ASSERT_TRUE(WaitForLog("Route disabled - applying changes for gateway GWB"));
  // The log line is written when the work begins, so the device may not have changed yet. Hence
  // the wait for the size before the exact comparison.
  settle([&] { return Allowed(1).size() == 1; });
  EXPECT_EQ(Allowed(1), (Strings{"10.77.0.3/32"}));
  ASSERT_TRUE(Call("EnableRoute", {{"Dest", "10.9.0.0/24"}}));
  ASSERT_TRUE(WaitForLog("Route enabled - applying changes for gateway GWB"));
  settle([&] { return Allowed(1).size() == 2; });
  EXPECT_EQ(Allowed(1), (Strings{"10.77.0.3/32", "10.9.0.0/24"}));
  // The other gateway's ranges must have stayed as they were while the route on gwb went off and
  // on again.
  EXPECT_EQ(Allowed(0), (Strings{"10.77.0.2/32", "10.8.0.0/24"}));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Failed to apply route")));
}

TEST_F(RouteMethodsTest, AddRouteMovingGatewayRecomputesBoth) {
  ASSERT_TRUE(Call("AddRoute", {{"Dest", "10.9.0.0/24"}, {"Gateway", "gwa.acme"}}));
  ASSERT_TRUE(WaitForLog("Route set - applying changes for 10.9.0.0/24 via gwa.acme"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Allowed(0).size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(Allowed(0), ::testing::Contains("10.9.0.0/24"));

  // A second AddRoute for the same destination moves the route instead of adding another. The old
  // gateway has to be recomputed too, or both peers would claim the range.
  ASSERT_TRUE(Call("AddRoute", {{"Dest", "10.9.0.0/24"}, {"Gateway", "gwb.acme"}}));
  ASSERT_TRUE(WaitForLog("Route gateway changed from gwa.acme to gwb.acme - updating both gateways"));
  deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for both halves of the move, the range gained by gwb and the one lost by gwa, since they
  // need not appear at the same moment.
  while ((Allowed(1).size() < 2 || Allowed(0).size() > 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(Allowed(0), ::testing::Not(::testing::Contains("10.9.0.0/24")));
  EXPECT_THAT(Allowed(1), ::testing::Contains("10.9.0.0/24"));
  EXPECT_EQ(Routes().Routes->size(), 1u);

  struct Case {
    const char* method;
    rpc::Map args;
    std::string error;
  };
  // Order matters from the last three rows on: they disable, enable and remove the one route that
  // is left. The word "all" addresses every route in lower case only; "All" is looked up as a
  // destination and not found.
  const Case cases[] = {
      {"AddRoute", {{"Gateway", "gwa.acme"}}, "missing or invalid Dest"},
      {"AddRoute", {{"Dest", "10.8.0.0/24"}}, "missing or invalid Gateway"},
      {"AddRoute", {{"Dest", "10.8.0.0/24"}, {"Gateway", "nobody"}}, "gateway 'nobody' not found in peer list"},
      {"AddRoute", {{"Dest", "0.0.0.0/0"}, {"Gateway", "gwa.acme"}},
       "routing all traffic is not supported - specify individual subnets or domains"},
      {"EnableRoute", {{"Dest", "All"}}, "route for 'All' not found"},
      {"DisableRoute", {{"Dest", 3}}, "missing or invalid Dest"},
      {"RemoveRoute", {{"Dest", "10.1.0.0/24"}}, "route for '10.1.0.0/24' not found"},
      {"DisableRoute", {{"Dest", "10.9.0.0/24"}}, ""},
      {"EnableRoute", {{"Dest", "all"}}, ""},
      {"RemoveRoute", {{"Dest", "10.9.0.0/24"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.args).text(), c.error) << c.method;
  }
  auto last = Routes();
  EXPECT_TRUE(last.Routes->empty());
  EXPECT_FALSE(last.Enabled) << "removing the last route switches the feature off";
  EXPECT_TRUE(WaitForLog("Route removed - applying changes for gateway gwb.acme"));
}

TEST_F(RouteMethodsTest, ClientCallsCheckGatewaysAndPrint) {
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = ::getuid() == 0;
  o.agent_socket = socket_;
  rpcclient::RPCClient rpc(o);
  std::ostringstream out;
  // The command line reads the configuration file afresh for each word.
  auto cfg = [this] {
    // The server side has changed the file in the meantime, so each step loads it again. With a
    // configuration read once at the start, the later steps would not see the routes and the
    // default gateway set before.
    EXPECT_TRUE(TheAgent().config().Load());
    return TheAgent().config().GetConfigCopy();
  };
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string error;
    std::string printed;
  };
  // Run in sequence on one configuration. With neither a gateway nor a default, the first gateway
  // of the list is taken, here gwa.acme. An unknown gateway is refused with the available ones
  // named, and an error from the agent comes back with the client's own words in front.
  const Case cases[] = {
      {"first label of a gateway", [&] { return client::AddRoute(rpc, cfg(), "10.9.0.0/24", "gwa", out); }, "",
       "Route set: 10.9.0.0/24 via gwa\n"},
      {"unknown gateway", [&] { return client::AddRoute(rpc, cfg(), "10.8.0.0/24", "nobody", out); },
       "unknown gateway 'nobody' (available: gwa.acme, gwb.acme)", ""},
      {"no gateway given, no default", [&] { return client::AddRoute(rpc, cfg(), "10.8.0.0/24", "", out); }, "",
       "Route set: 10.8.0.0/24 via gwa.acme\n"},
      {"clear default", [&] { return client::SetRouteGateway(rpc, cfg(), "", out); }, "", "Cleared default gateway\n"},
      {"set default", [&] { return client::SetRouteGateway(rpc, cfg(), "gwb.acme", out); }, "",
       "Set default gateway: gwb.acme\n"},
      {"disable one", [&] { return client::DisableRoute(rpc, "10.8.0.0/24", out); }, "",
       "Disabled route: 10.8.0.0/24\n"},
      {"enable missing", [&] { return client::EnableRoute(rpc, "All", out); },
       "failed to enable route: route for 'All' not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    auto st = c.call();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error);
    // Also holds for the failing rows: nothing may be printed as done when the call was refused.
    EXPECT_EQ(out.str(), c.printed);
  }
  out.str("");
  client::ListRoutes(cfg(), out);
  EXPECT_EQ(out.str(),
            "Routes feature: enabled\nNetwork gateway: gwb.acme\n\n"
            "Destination                    Gateway              Resolved IPs                             Status  \n"
            "10.9.0.0/24                    gwa.acme             10.9.0.0/24                              enabled \n"
            "10.8.0.0/24                    gwa.acme             10.8.0.0/24                              disabled\n");

  // Without gateways, both client calls must fail with their own message, whatever gateway is
  // named. Calling error() directly relies on that failure.
  EditConfig([](models::Config& c) {
    for (auto& p : *c.Wireguard.Peers) p.NetworkGateway = false;
  });
  EXPECT_EQ(client::AddRoute(rpc, cfg(), "10.8.0.0/24", "gwa", out).error().text(), "no gateways available");
  EXPECT_EQ(client::SetRouteGateway(rpc, cfg(), "gwa", out).error().text(), "no gateways available");
  out.str("");
  client::ListAvailableGateways(cfg(), out);
  EXPECT_EQ(out.str(), "Available: (none)\n");
  EXPECT_TRUE(WaitForLog("Route set - applying changes for 10.8.0.0/24"));
}

// ---- virtual devices and the scan cache ----

TEST_F(RpcMethodsTest, ScanCacheHitsAt59MinutesAndMissesAt61) {
  Time scanned = Time::FromUnix(1'800'000'000);
  auto clock = std::make_shared<FakeClock>(scanned);
  SetClock(clock);
  // The name has a space and an underscore, while the search below uses hyphens and another letter
  // case. All of them have to compare as equal. The second device has no name and is there for the
  // made-up one.
  saveScanCache("192.0.2.0/24", {{"192.0.2.10", "aa:bb:cc:dd:ee:01", "Acme Cams", "Front Door_Cam", true},
                                 {"192.0.2.11", "aa:bb:cc:dd:ee:02", "", "", false}});
  clock->Set(scanned.Add(59min));
  auto byname = lookupIPFromCacheByName("front-door-CAM");
  EXPECT_TRUE(byname.found);
  EXPECT_EQ(byname.value, "192.0.2.10");
  EXPECT_EQ(byname.vendor, "Acme Cams");
  auto byip = lookupDeviceFromCache("192.0.2.11");
  EXPECT_TRUE(byip.found);
  // A device without a scanned name gets one from its address, with the dots turned into hyphens
  // so that it can serve as a name label.
  EXPECT_EQ(byip.value, "device-192-0-2-11");
  // The age counts from the save, as the clock is set relative to scanned. At 59 minutes the
  // entries were served; at 61 the name lookup finds nothing, and loading says why.
  clock->Set(scanned.Add(61min));
  EXPECT_FALSE(lookupIPFromCacheByName("front-door-cam").found);
  EXPECT_EQ(loadScanCache().error().text(), "cache expired");

  saveScanCache("192.0.2.0/24", {});
  EXPECT_THAT(testutil::ReadFile(paths::GetPaths().ScanCacheFile), HasSubstr("\"devices\": null"));
  // Without ports there is no default service. With several, the order of the list does not
  // decide: 443 wins over 80 although 80 comes first.
  EXPECT_EQ(getDefaultPortService(TheAgent().config(), ""), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(getDefaultPortService(TheAgent().config(), "80,443"), (std::pair<std::string, std::string>{"443", "https"}));
}

TEST_F(RpcMethodsTest, VirtualDeviceAddUpdateRemoveAgainstTheCentralService) {
  // Restarts the server with fixed answers, so no packet leaves the host. The ARP probe gives the
  // same MAC for any address, which is what later makes a second address count as the same device.
  StartServer({.ping = [](const std::string&) { return false; },
               .arp_mac = [](const std::string&) { return std::string("aa:bb:cc:dd:ee:01"); },
               .ports = [](const std::string&) { return std::string("80,554"); }});
  saveScanCache("192.0.2.0/24", {{"192.0.2.10", "aa:bb:cc:dd:ee:01", "Acme Cams", "Front Door", true}});

  struct Refusal {
    rpc::Map args;
    std::string error;
  };
  // Each is turned down before an address is asked for: the simulator has seen exactly one
  // allocation after the successful add below.
  const Refusal refusals[] = {
      {{}, "missing or invalid TargetIP"},
      {{{"TargetIP", "garage"}},
       "device 'garage' not found in scan cache\nRun 'palvenor vdevice scan' first, or specify: vdevice add <ip> "
       "[name] [desc]"},
      {{{"TargetIP", "127.0.0.1"}, {"Name", "self"}},
       "TargetIP 127.0.0.1 is local to this device; vdevs must point at LAN devices, not this host"},
      {{{"TargetIP", "2001:db8::5"}, {"Name", "six"}}, "TargetIP 2001:db8::5 is not an IPv4 address"},
      {{{"TargetIP", "169.254.169.254"}, {"Name", "meta"}},
       "TargetIP 169.254.169.254 is a link-local address; vdevs must point at LAN devices"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Call("VDevAdd", r.args).text(), r.error);

  // Found in the scan cache by name, which gives the address 192.0.2.10. The device keeps the
  // spelling typed here, not the scanned "Front Door", and takes the vendor as its description.
  // Ports "80,554" lead to "http". The failed ping gives no warning because the ports answer.
  auto added = Call("VDevAdd", {{"TargetIP", "Front-DOOR"}});
  ASSERT_TRUE(added) << added.text();
  std::string secure_ip = *added.reply.at("SecureIP").AsString();
  EXPECT_EQ(*added.reply.at("Name").AsString(), "Front-DOOR");
  EXPECT_EQ(*added.reply.at("Description").AsString(), "Acme Cams");
  EXPECT_EQ(*added.reply.at("TargetIP").AsString(), "192.0.2.10");
  EXPECT_EQ(*added.reply.at("DefaultService").AsString(), "http");
  EXPECT_EQ(added.reply.at("Updated").AsBool(), false);
  EXPECT_FALSE(added.reply.contains("Warning")) << "open ports answer";
  auto alloc = sim_->central().Requests("/api/vdev/allocate");
  ASSERT_EQ(alloc.size(), 1u);
  EXPECT_TRUE(alloc[0].authorized);
  EXPECT_EQ(alloc[0].body["Name"], "Front-DOOR");
  EXPECT_TRUE(firewall_->WaitFor("nat:1"));
  EXPECT_GE(syncs_.load(), 1);

  // The same MAC under a new name and address: the server renames it.
  auto again = Call("VDevAdd", {{"TargetIP", "192.0.2.20"}, {"Name", "porch"}});
  ASSERT_TRUE(again) << again.text();
  EXPECT_EQ(again.reply.at("Updated").AsBool(), true);
  EXPECT_EQ(*again.reply.at("SecureIP").AsString(), secure_ip);
  auto node = sim_->central().FindNode(std::string(kGUID));
  ASSERT_TRUE(node);
  ASSERT_EQ(node->vdevs.size(), 1u);
  EXPECT_EQ(node->vdevs[0].name, "porch");

  // The old name is matched without regard to letter case. No description is given, and the
  // reply's is empty.
  auto upd = Call("VDevUpdate", {{"OldName", "PORCH"}, {"TargetIP", "192.0.2.21"}});
  ASSERT_TRUE(upd) << upd.text();
  EXPECT_EQ(*upd.reply.at("Description").AsString(), "");
  auto list = Call("VDevList");
  ASSERT_TRUE(list);
  EXPECT_EQ(list.reply.at("Count").AsInt64(), 1);
  const auto* devices = list.reply.at("Devices").As<std::vector<rpc::Map>>();
  ASSERT_NE(devices, nullptr);
  const rpc::Map& d0 = devices->at(0);
  // Pins the number of fields in a device row, so adding or dropping one has to be reflected here.
  EXPECT_EQ(d0.size(), 13u);
  EXPECT_EQ(*d0.at("FQDN").AsString(), "porch.box.acme.mesh");
  EXPECT_EQ(*d0.at("TargetIP").AsString(), "192.0.2.21");

  EXPECT_EQ(Call("VDevRemove", {{"Name", "garage"}}).text(), "virtual device 'garage' not found");
  // Removal works by LAN address as well as by name. This is the address from the update just
  // before, not the one the device was added with.
  auto removed = Call("VDevRemove", {{"Name", "192.0.2.21"}});
  ASSERT_TRUE(removed) << removed.text();
  EXPECT_EQ(*removed.reply.at("SecureIP").AsString(), secure_ip);
  // The last device's NAT goes with it: the firewall is told the list is empty.
  EXPECT_TRUE(firewall_->WaitFor("nat:0"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The release on the server runs in the background after the reply, so the simulator is polled
  // for up to five seconds before the final check.
  while (sim_->central().FindNode(std::string(kGUID))->vdevs.size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sim_->central().FindNode(std::string(kGUID))->vdevs.empty()) << "released on the server";
}

}  // namespace
}  // namespace palvenor::agentrpc
