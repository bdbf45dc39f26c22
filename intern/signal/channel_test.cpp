// The agent's signalling channel against the stand-in hub on 127.0.0.1,
// and its handlers fed directly.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/signal/signal.h"
#include "intern/testutil/log_capture.h"
#include "intern/testutil/testutil.h"
#include "tools/central-sim/server.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::signal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "fixed-token-bob";
constexpr const char* kUser = "bob@example.com";
// The GUIDs tie three places together: the nodes in TestAccount(), each agent's own configuration,
// and the peer record the other agent holds.
constexpr const char* kGuidA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kGuidB = "bbbbbbbb-0000-4000-8000-000000000002";
// 32 bytes in base64.
constexpr const char* kKeyA = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
constexpr const char* kKeyB = "YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=";

centralsim::Account TestAccount() {
  json doc = {
      {"AccountID", "Acme"},
      {"Users", {{{"Username", kUser}, {"Password", "pw-bob"}, {"Token", kToken}}}},
      {"Network", "10.77.0.0/24"},
      {"SignalHub", "hub.acme"},
      {"Nodes", {{{"GUID", kGuidA}, {"Name", "alpha"}, {"SecureIP", "10.77.0.11"}},
                 {{"GUID", kGuidB}, {"Name", "bravo"}, {"SecureIP", "10.77.0.12"}}}},
  };
  auto account = centralsim::ParseAccount(doc);
  EXPECT_TRUE(account) << account.error().text();
  return *account;
}

// Polls every 10 ms and checks once more after the limit, so a condition that comes true during
// the last sleep still counts. The predicate must be cheap and free of side effects, since it runs
// many times.
template <class F>
bool WaitFor(F pred, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Per-peer WireGuard writes, recorded.
struct RecordingWG {
  // Guards the three lists: with a live connection the operations run on the channel's threads
  // while the test reads from its own.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> allowed;  // key, "[a/32, b/32]"
  std::vector<models::Peer> updates;
  std::vector<std::string> nudges;
  // Read without the mutex, so a test sets it before it delivers the message that looks at it.
  bool proxy = false;

  // The operations capture this, so the recorder must outlive the channel that holds them. Those
  // that return a Status report success, so the tests see what was asked for and not how a failed
  // write is handled.
  WireGuardOps Ops() {
    return WireGuardOps{
        .SetAllowedIPs =
            [this](std::string_view key, const std::vector<IPPrefix>& nets) -> Status {
              std::string text;
              for (const auto& n : nets) text += (text.empty() ? "" : ",") + n.String();
              std::lock_guard lk(mu);
              allowed.emplace_back(std::string(key), text);
              return {};
            },
        .PeerUpdate =
            [this](const models::Peer& p) -> Status {
              std::lock_guard lk(mu);
              updates.push_back(p);
              return {};
            },
        .NudgeWireGuard =
            [this](std::string_view ip) {
              std::lock_guard lk(mu);
              nudges.emplace_back(ip);
            },
        .ProxyRunning = [this] { return proxy; },
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it while the channel goes on
  // writing.
  std::vector<std::pair<std::string, std::string>> Allowed() {
    std::lock_guard lk(mu);
    return allowed;
  }
  std::vector<std::string> Nudges() {
    std::lock_guard lk(mu);
    return nudges;
  }
  // Searches from the newest entry back. No value means the key was never written, while empty
  // text means its addresses were cleared; the tests rely on that difference.
  std::optional<std::string> LastAllowedFor(const std::string& key) {
    std::lock_guard lk(mu);
    for (auto it = allowed.rbegin(); it != allowed.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  }
};

models::Peer MakePeer(const std::string& name, const std::string& guid, const std::string& ip,
                      const std::string& key) {
  models::Peer p;
  p.NodeID = name + ".acme";
  p.Name = name;
  p.GUID = guid;
  p.SecureIP = ip;
  p.PublicKey = key;
  p.Endpoint = "198.51.100.7:51820";
  p.Version = "1.2.0";
  return p;
}

// One agent: its own configuration manager, stores, WireGuard record and
// channel.
struct Agent {
  // The channel gets bare pointers to the manager and the stores, so it is declared after them and
  // torn down before them.
  std::unique_ptr<config::ConfigManager> cfg;
  std::unique_ptr<stores::PeerStateManager> states;
  std::unique_ptr<stores::TestModeManager> modes;
  std::unique_ptr<stores::DevicesManager> devices;
  RecordingWG wg;
  std::unique_ptr<Channel> channel;

  // The file names start with the agent's name, so two agents can share one directory without
  // sharing state. The WireGuard operations are set before any connection is made, so no message
  // can arrive without them.
  Agent(const testutil::TempDir& dir, const std::string& name, ChannelTiming timing = {}) {
    cfg = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
    states = std::make_unique<stores::PeerStateManager>(dir.file(name + "-peer-state.json"));
    modes = std::make_unique<stores::TestModeManager>();
    devices = std::make_unique<stores::DevicesManager>(dir.file(name + "-vdevices.json"));
    channel = std::make_unique<Channel>(
        ChannelDeps{.config = cfg.get(), .peer_states = states.get(), .test_modes = modes.get(), .devices = devices.get()},
        timing);
    channel->SetWireGuardOps(wg.Ops());
  }
  // The channel goes first because its destructor waits for the client and the tasks, which may
  // still use the stores. Only then are the test modes shut down.
  ~Agent() {
    channel.reset();
    modes->Shutdown();
  }
  // Replaces the whole configuration, not single fields. The instance is written under the
  // manager's mutex, which is released again before SyncInstanceCopy() is called.
  void SetConfig(const models::Config& c) {
    {
      std::unique_lock lk(cfg->Mutex());
      cfg->Instance() = c;
    }
    cfg->SyncInstanceCopy();
  }
  // Changes a copy and writes all of it back, so a change made elsewhere between the two steps
  // would be overwritten.
  template <class F>
  void Edit(F f) {
    models::Config c = cfg->GetConfigCopy();
    f(c);
    SetConfig(c);
  }
};

// A complete configuration for one agent: hub, user, token, node name and account are all set, so
// ConnectOnce() does not return early for a missing setting.
models::Config BaseConfig(const std::string& server, const std::string& name, const std::string& guid) {
  models::Config c;
  c.NodeName = name;
  c.NodeID = name + ".acme";
  c.AccountID = "acme";
  c.Username = kUser;
  c.AuthToken = kToken;
  c.GUID = guid;
  c.ConfigServer = server;
  c.SignalHub = "hub.acme";
  c.Wireguard.Self = models::Self{};
  // The endpoint this agent offers to its peers in a test: .11 for alpha's GUID and .12 for any
  // other.
  c.Wireguard.Self->PublicEndpoint = guid == kGuidA ? "198.51.100.11:51820" : "198.51.100.12:51820";
  // An empty list rather than none, so that callers can push peers through the optional straight
  // away.
  c.Wireguard.Peers = std::vector<models::Peer>{};
  // hub-1 is a server and not a peer, which the offline test depends on. It shares its key with
  // bravo.
  c.Wireguard.Servers = std::vector<models::Peer>{MakePeer("hub-1", "", "10.77.0.1", kKeyB)};
  return c;
}

// Tests that need the hub call StartServer() and then MakePair(), in that order, because the
// pair's configuration takes its address from the running server.
class ChannelTest : public ::testing::Test {
 protected:
  // The agents copy timing_ when they are made, so the short delays must be set here. The paths
  // root is moved first, so that saved configurations land in the temporary directory.
  void SetUp() override {
    paths::SetPathsRoot(dir_.path());
    timing_.confirm_delay = 50ms;
    timing_.sync_delay_max = 200ms;
    timing_.notify_timeout = 500ms;
  }
  void StartServer(centralsim::ServerOptions options = {}) {
    // Port 0 lets the system pick a free port; BaseURL() and port() tell the tests which one it
    // was.
    options.listen = "127.0.0.1:0";
    auto s = centralsim::Server::Start(TestAccount(), std::move(options));
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  // Alpha and bravo, each knowing the other as a peer.
  void MakePair() {
    a_ = std::make_unique<Agent>(dir_, "alpha", timing_);
    b_ = std::make_unique<Agent>(dir_, "bravo", timing_);
    auto ca = BaseConfig(server_->BaseURL(), "alpha", kGuidA);
    auto bravo = MakePeer("bravo", kGuidB, "10.77.0.12", kKeyB);
    // Bravo's only virtual device in alpha's eyes.
    bravo.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}};
    ca.Wireguard.Peers->push_back(bravo);
    a_->SetConfig(ca);
    auto cb = BaseConfig(server_->BaseURL(), "bravo", kGuidB);
    auto alpha = MakePeer("alpha", kGuidA, "10.77.0.11", kKeyA);
    // Bravo knows alpha's device .40 and no other, which decides what the two-sided test may open.
    alpha.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.40"}};
    cb.Wireguard.Peers->push_back(alpha);
    b_->SetConfig(cb);
  }

  // Members are destroyed in reverse order: the agents first, then the server, and last the
  // directory whose files they use.
  testutil::TempDir dir_;
  ChannelTiming timing_;
  std::unique_ptr<centralsim::Server> server_;
  std::unique_ptr<Agent> a_, b_;
};

// ---- connection ----

TEST_F(ChannelTest, ConnectOnceAuthenticatesPingsAndDoesNotRedial) {
  StartServer();
  MakePair();
  ASSERT_TRUE(a_->channel->ConnectOnce());
  EXPECT_TRUE(a_->channel->IsConnected());
  EXPECT_FALSE(a_->channel->ConnectedSince().IsZero());
  EXPECT_EQ(a_->channel->NodeID(), "alpha.acme");
  // The second call finds the connection up and returns true before it reaches the dialling code.
  EXPECT_TRUE(a_->channel->ConnectOnce());
  size_t auths = 0;
  // Adds the comparison as 0 or 1, so auths is the number of successful logins the hub recorded.
  for (const auto& f : server_->hub().Frames()) auths += f.outcome == "auth-ok";
  EXPECT_EQ(auths, 1u) << "a connected channel does not dial again";
  for (const auto& f : server_->hub().Frames()) EXPECT_EQ(f.from, "alpha.acme");
  // Only alpha is connected, so the hub's count includes the node that asks.
  EXPECT_EQ(a_->channel->Ping(2s), 1);
}

// Threads of this process with the given name.
int ThreadsNamed(std::string_view name) {
  int n = 0;
  // Linux lists one directory per thread here. The comm file ends in a newline, hence the
  // trimming, and holds at most 15 characters of the name; "signal-io" fits.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (paths::TrimSpace(testutil::ReadFile(t.path().string() + "/comm")) == name) ++n;
  }
  return n;
}

// One hub connection, one I/O thread: no resolver thread beside it.
TEST_F(ChannelTest, OneConnectionKeepsOneIOThread) {
  StartServer();
  MakePair();
  // Taken first and compared as a difference, so threads of that name that already exist do not
  // disturb the result.
  const int before = ThreadsNamed("signal-io");
  ASSERT_TRUE(a_->channel->ConnectOnce());
  EXPECT_EQ(ThreadsNamed("signal-io"), before + 1);
  EXPECT_TRUE(a_->channel->ConnectOnce());
  EXPECT_EQ(ThreadsNamed("signal-io"), before + 1);
}

TEST_F(ChannelTest, BadFramesAreDroppedAndTheConnectionStays) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  ASSERT_TRUE(a_->channel->ConnectOnce());
  // About 300 KB of nested arrays from a peer, relayed by the hub as it is.
  std::string deep = R"({"from":"bravo.acme","to":"alpha.acme","payload":)" + std::string(150'000, '[') +
                     std::string(150'000, ']') + "}";
  // Four ways to be unusable: nested too deeply, not JSON at all, JSON but not an object, and an
  // object whose sender is a number.
  for (const std::string& frame : {deep, std::string("not json"), std::string("[1]"), std::string(R"({"from":5})")}) {
    ASSERT_TRUE(server_->hub().SendRawTo("alpha.acme", frame));
  }
  // The pong comes after the bad frames on the same connection.
  EXPECT_EQ(a_->channel->Ping(5s), 1);
  EXPECT_TRUE(a_->channel->IsConnected());
  // One line per bad frame, four in all. The cut keeps a failure report readable.
  EXPECT_EQ(log.Count("dropped a frame"), 4) << log.All().substr(0, 2000);
  EXPECT_TRUE(log.Has("dropped a frame: invalid message: JSON nested deeper than 64 levels"));
}

// Uses a Client directly, because ConnectOnce() would only return false and log the error, while
// Connect() returns the text to compare.
TEST_F(ChannelTest, WrongTokenIsRefused) {
  StartServer();
  auto c = Client::NewClient(DeriveURL(server_->BaseURL()).value(), "alpha", "acme", "hub.acme", kUser, "wrong");
  auto s = c->Connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "authentication failed: auth rejected: invalid credentials");
  EXPECT_FALSE(c->IsConnected());
}

// No server runs and nothing was dialled, so Active() is null. Ping() returns -1 at once for that
// reason, not because its 100 ms have passed.
TEST_F(ChannelTest, NotConnectedSends) {
  a_ = std::make_unique<Agent>(dir_, "alpha", timing_);
  auto s = a_->channel->SendEchoViaDaemon("hub", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "signal channel not connected");
  EXPECT_EQ(a_->channel->Ping(100ms), -1);
  EXPECT_FALSE(a_->channel->RequestBilateralTest("bravo.acme", "direct", 1s));
}

TEST_F(ChannelTest, HubConnectReadyAndError) {
  StartServer();
  MakePair();
  ASSERT_TRUE(a_->channel->ConnectOnce());
  ASSERT_TRUE(a_->channel->SendHubConnect(kKeyA, kGuidA, "alpha", "acme"));
  auto ready = a_->channel->WaitForHubReady(5s);
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(ready->Success);
  EXPECT_EQ(ready->SecureIP, "10.77.0.11");

  server_->hub().FailHubConnect(kGuidA, "NODE_BLOCKED", "node is blocked");
  ASSERT_TRUE(a_->channel->SendHubConnect(kKeyA, kGuidA, "alpha", "acme"));
  auto start = std::chrono::steady_clock::now();
  auto failed = a_->channel->WaitForHubReady(5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "NODE_BLOCKED: node is blocked");
  // Well under the 5 s limit, which shows that the hub's error ended the wait and not the
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ChannelTest, ReconnectAfterTheHubClosesAsksForOneSync) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  // Atomic because the hook runs on one of the channel's worker tasks while the test polls it.
  std::atomic<int> syncs{0};
  // Set before the client starts, so that no reconnection can miss it.
  a_->channel->SetHooks(Hooks{.SyncHook = [&] { ++syncs; }});
  a_->channel->StartSignalClient();
  ASSERT_TRUE(WaitFor([&] { return a_->channel->IsConnected(); }));
  EXPECT_EQ(syncs.load(), 0) << "the first connection asks for no sync";

  // A second connection under alpha's id makes the hub close the first one
  // normally; then it goes away itself.
  auto intruder = Client::NewClient(DeriveURL(server_->BaseURL()).value(), "alpha", "acme", "hub.acme", kUser, kToken);
  ASSERT_TRUE(intruder->Connect());
  ASSERT_TRUE(WaitFor([&] { return log.Has("WebSocket closed normally"); }));
  (void)intruder->Close();
  ASSERT_TRUE(WaitFor([&] { return log.Has("Disconnected, will reconnect..."); }));
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return a_->channel->IsConnected(); }, 5s));
  // The clock starts when the poll first sees the log line, slightly after the pause began, so the
  // bound is a little below the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 900ms) << "back-off of attempt 1 is 1 s";
  // The sync waits for a random delay of up to sync_delay_max, 200 ms here, so 2 s leaves ample
  // room.
  ASSERT_TRUE(WaitFor([&] { return syncs.load() == 1; }, 2s));
  EXPECT_TRUE(log.Has("reconnected, syncing in"));

  // A second reconnection within 20 s asks for no further sync.
  auto again = Client::NewClient(DeriveURL(server_->BaseURL()).value(), "alpha", "acme", "hub.acme", kUser, kToken);
  ASSERT_TRUE(again->Connect());
  // The line has been logged once for the first loss; a count of two means the second loss was
  // noticed.
  ASSERT_TRUE(WaitFor([&] { return log.Count("Disconnected, will reconnect...") >= 2; }));
  (void)again->Close();
  ASSERT_TRUE(WaitFor([&] { return log.Count("Connected and authenticated") >= 3; }, 5s));
  // Twice the longest sync delay, so a second sync, had one been scheduled, would have run by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(syncs.load(), 1);
}

TEST_F(ChannelTest, SlowHandlerDelaysNeitherPingsNorWrites) {
  StartServer();
  MakePair();
  auto c = Client::NewClient(DeriveURL(server_->BaseURL()).value(), "alpha", "acme", "hub.acme", kUser, kToken);
  // Set before Connect(), so that it holds from the first ping; at 50 ms, several pings fall
  // within the test.
  c->timing.ping_interval = 50ms;
  // The handler holds until the test lets it go, so what the test sees while
  // it holds happened during the handler, however slowly the machine runs.
  std::atomic<bool> in_handler{false};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  c->OnMessage = [&](const Message&) {
    in_handler = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    in_handler = false;
  };
  // The flag changes under the mutex and the waiter checks it as its predicate, so the wake-up is
  // not lost even if the handler has not begun to wait.
  auto let_go = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Let it go on every way out, so a failed check cannot leave it waiting.
  struct LetGo {
    std::function<void()> f;
    // The guard is declared after the client, the mutex and the condition, so it is destroyed
    // first and frees the handler while they still exist.
    ~LetGo() { f(); }
  } guard{let_go};
  ASSERT_TRUE(c->Connect());
  // Any message would do; it only has to bring the client into the handler.
  ASSERT_TRUE(server_->hub().SendTo("alpha.acme", json{{"cmd", "echo"}, {"data", "wake"}}));
  ASSERT_TRUE(WaitFor([&] { return in_handler.load(); }));
  // Read once the handler is known to be blocked, so only pings sent during the block count
  // towards the three expected below.
  uint64_t pings = c->PingsSent();
  ASSERT_TRUE(c->Send("", "", "hub.acme", R"({"cmd":"echo","data":"during"})"));
  bool seen = WaitFor([&] {
    for (const auto& f : server_->hub().Frames()) {
      // Not every recorded frame need have an object as payload, so the type is checked before
      // value(), which throws on other kinds.
      if (f.payload.is_object() && f.payload.value("data", "") == "during") return true;
    }
    return false;
  });
  EXPECT_TRUE(seen) << "a write while the handler runs reaches the hub";
  EXPECT_TRUE(WaitFor([&] { return c->PingsSent() >= pings + 3; })) << "pings go on while the handler runs";
  // Confirms that the write and the pings were seen while the handler was still held, which is the
  // point of the test.
  EXPECT_TRUE(in_handler.load()) << "the handler still runs";
  EXPECT_TRUE(c->IsConnected());
  let_go();
  (void)c->Close();
  // The handler then writes in_handler, a local of this test: wait for it.
  c->WaitStopped();
}

// ---- TLS ----

class TLSTest : public ChannelTest {
 protected:
  // Issues a server certificate for the given names and writes its CA to ca.pem, which a test may
  // then trust or leave out.
  void StartTLS(const std::vector<std::string>& names) {
    auto certs = centralsim::MakeTestCertificates(names);
    ASSERT_TRUE(certs) << certs.error().text();
    certs_ = *certs;
    testutil::WriteFile(dir_.file("ca.pem"), certs_.ca_cert_pem);
    StartServer({.tls_cert_pem = certs_.server_cert_pem, .tls_key_pem = certs_.server_key_pem});
  }
  // Builds the URL by hand so that the host name checked against the certificate can vary while
  // the server stays the same. Returns the result of Connect() after closing the client.
  Status Dial(const std::string& host, const std::string& ca_file) {
    // OpenSSL reads both variables for its default trust store. Pointing the directory at a path
    // that does not exist keeps the machine's own CAs out of the result. They stay set for the
    // process, so each call sets both again.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.file("no-such-dir").c_str(), 1);
    std::string url = fmt::format("wss://{}:{}/api/client/signal", host, server_->port());
    auto c = Client::NewClient(url, "alpha", "acme", "hub.acme", kUser, kToken);
    auto s = c->Connect();
    (void)c->Close();
    return s;
  }
  centralsim::TestCertificates certs_;
};

// The certificate carries the address as well as the name, so both forms of the URL must pass the
// check.
TEST_F(TLSTest, TrustedCAAndMatchingNamesConnect) {
  StartTLS({"localhost", "127.0.0.1"});
  auto by_ip = Dial("127.0.0.1", dir_.file("ca.pem"));
  EXPECT_TRUE(by_ip) << by_ip.error().text();
  auto by_name = Dial("localhost", dir_.file("ca.pem"));
  EXPECT_TRUE(by_name) << by_name.error().text();
}

// The CA is the right one and only the name is wrong, so the failure can come from nothing but the
// host check.
TEST_F(TLSTest, WrongHostNameFails) {
  StartTLS({"hub.example.net"});
  auto s = Dial("127.0.0.1", dir_.file("ca.pem"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("websocket dial failed: ")) << s.error().text();
  EXPECT_NE(s.error().text().find("mismatch"), std::string::npos) << s.error().text();
}

// The reverse case: the name matches, but the client trusts a second, unrelated CA.
TEST_F(TLSTest, UntrustedCAFails) {
  StartTLS({"localhost", "127.0.0.1"});
  auto other = centralsim::MakeTestCertificates({"localhost"});
  ASSERT_TRUE(other);
  testutil::WriteFile(dir_.file("other-ca.pem"), other->ca_cert_pem);
  auto s = Dial("127.0.0.1", dir_.file("other-ca.pem"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("certificate"), std::string::npos) << s.error().text();
}

// ---- handlers, fed directly ----

class HandlerTest : public ChannelTest {
 protected:
  // There is no server: the configured address is never dialled, since these tests hand messages
  // to the channel themselves.
  void SetUp() override {
    ChannelTest::SetUp();
    a_ = std::make_unique<Agent>(dir_, "alpha", timing_);
    auto c = BaseConfig("http://127.0.0.1:1", "alpha", kGuidA);
    c.Wireguard.Peers->push_back(MakePeer("bravo", kGuidB, "10.77.0.12", kKeyB));
    a_->SetConfig(c);
  }
  // Runs the handler on the test's own thread, so its direct effects can be checked as soon as
  // this returns. The default sender is the hub, whose events are accepted.
  void Deliver(const json& payload, const std::string& from = "hub.acme", const std::string& type = "") {
    a_->channel->HandleMessage(Message{type, from, "alpha.acme", payload.dump()});
  }
  // The peer goes through the project's own field encoder and is parsed back, so the payload has
  // the field names the handler reads.
  json Update(const models::Peer& p) {
    return json{{"event", "peer_update"}, {"nodeID", p.NodeID}, {"peer", json::parse(jsonfields::Dump(jsonfields::ToJson(p)))}};
  }
  // A node the configuration does not know yet. Its second virtual device has an empty address,
  // which must not turn into an allowed address.
  models::Peer Charlie() {
    auto p = MakePeer("charlie", "cccccccc-0000-4000-8000-000000000003", "10.77.0.13", kKeyA);
    p.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.60"}, {.SecureIP = ""}};
    return p;
  }
  // With failures given, the next direct check is put an hour ahead, so the peer is in back-off
  // until something resets it.
  void SetState(const std::string& id, stores::ConnectionState s, int failed = 0) {
    stores::PeerState st;
    st.ConnectMethod = s;
    st.DirectCheckFailed = failed;
    if (failed > 0) st.DirectCheckNext = Now().Add(1h);
    a_->states->UpdatePeerState(id, st);
  }
  // A member, so it already captures while SetUp() builds the agent.
  testutil::LogCapture log_{"trace", {"signal"}};
};

TEST_F(HandlerTest, PeerUpdateOpensAddressesUnlessTheStateIsLive) {
  struct Case {
    const char* name;
    std::optional<stores::ConnectionState> state;
    bool opens;
  } cases[] = {
      {"no state", std::nullopt, true},
      {"dead", stores::ConnectionState::Dead, true},
      {"unknown", stores::ConnectionState::Unknown, true},
      {"direct", stores::ConnectionState::Direct, false},
      {"relayed", stores::ConnectionState::Relayed, false},
  };
  for (const auto& c : cases) {
    // States and recorded writes start afresh for each case, but the configuration does not:
    // charlie is new in the first case and already known in the later ones.
    a_->states->Clear();
    a_->wg.allowed.clear();
    if (c.state) SetState("charlie.acme", *c.state);
    Deliver(Update(Charlie()));
    auto got = a_->wg.LastAllowedFor(kKeyA);
    if (c.opens) {
      ASSERT_TRUE(got) << c.name;
      // The node's own address comes first, then its one usable virtual device; the empty address
      // is gone.
      EXPECT_EQ(*got, "10.77.0.13/32,10.77.0.60/32") << c.name;
    } else {
      // A live peer's addresses are left alone, yet the record below is still stored.
      EXPECT_FALSE(got) << c.name;
    }
    auto stored = a_->cfg->GetPeer("charlie.acme");
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->SecureIP, "10.77.0.13");
  }
  // The update was saved.
  EXPECT_NE(testutil::ReadFile(paths::GetPaths().ConfigFile).find("charlie.acme"), std::string::npos);
}

TEST_F(HandlerTest, PeerUpdateResetsBackoffAndKeepsTheProxyEndpoint) {
  SetState("charlie.acme", stores::ConnectionState::Dead, 3);
  std::vector<models::Peer> proxied;
  // With the proxy running, WireGuard and the proxy hook are told different things about the same
  // peer: the first gets no endpoint, the second the real one.
  a_->wg.proxy = true;
  a_->channel->SetHooks(Hooks{.UpdateProxyEndpointHook = [&](const models::Peer& p) { proxied.push_back(p); }});
  Deliver(Update(Charlie()));
  auto [st, ok] = a_->states->GetPeerState("charlie.acme");
  ASSERT_TRUE(ok);
  // The Dead state came with three failures and a check an hour away; the update must clear both
  // so that a direct check is possible again.
  EXPECT_EQ(st.DirectCheckFailed, 0);
  EXPECT_TRUE(st.DirectCheckNext.IsZero());
  ASSERT_EQ(a_->wg.updates.size(), 1u);
  EXPECT_EQ(a_->wg.updates[0].PublicKey, kKeyA);
  EXPECT_EQ(a_->wg.updates[0].Endpoint, "") << "WireGuard stays on the proxy's loopback endpoint";
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].Endpoint, "198.51.100.7:51820");
  EXPECT_TRUE(log_.Has("backoff reset (was failed=3)"));
}

TEST_F(HandlerTest, PeerUpdatesThatChangeNothing) {
  auto no_key = Charlie();
  no_key.PublicKey.clear();
  auto short_key = Charlie();
  short_key.PublicKey = "c2hvcnQ=";
  // Alpha's own record, sent with an empty sender. That counts as the hub, so the case gets past
  // the sender check and reaches the one for this node.
  auto self = MakePeer("alpha", kGuidA, "10.77.0.11", kKeyA);
  struct Case {
    const char* name;
    json payload;
    std::string from;
    const char* log;
  } cases[] = {
      {"no key", Update(no_key), "hub.acme", "peer_update missing required fields for charlie.acme"},
      {"short key", Update(short_key), "hub.acme", "invalid public key"},
      {"no peer", json{{"event", "peer_update"}, {"nodeID", "charlie.acme"}}, "hub.acme",
       "peer_update missing nodeID or peer data"},
      {"other record", json{{"event", "peer_update"}, {"nodeID", "bravo.acme"}, {"peer", Update(Charlie())["peer"]}},
       "HUB.ACME", "carries the record of charlie.acme"},
      {"this node", Update(self), "", "for this node"},
      {"forged by a node", Update(Charlie()), "bravo.acme", "only the hub sends events"},
  };
  // Nothing is reset between the cases, because none of them may leave a trace. Each has its own
  // log text, which shows that it was refused for the expected reason.
  for (const auto& c : cases) {
    Deliver(c.payload, c.from);
    EXPECT_TRUE(log_.Has(c.log)) << c.name;
    EXPECT_FALSE(a_->cfg->GetPeer("charlie.acme")) << c.name;
    EXPECT_FALSE(a_->cfg->GetPeer("alpha.acme")) << c.name;
    EXPECT_TRUE(a_->wg.Allowed().empty()) << c.name;
    EXPECT_TRUE(a_->wg.updates.empty()) << c.name;
  }
}

TEST_F(HandlerTest, OfflineClearsAPeerAndIgnoresHubServers) {
  // Direct with two failures, so the test can see both the method and the back-off being cleared.
  SetState("bravo.acme", stores::ConnectionState::Direct, 2);
  std::vector<std::string> cleared;
  a_->channel->SetHooks(Hooks{.ClearObservationHook = [&](const std::string& g) { cleared.push_back(g); }});
  Deliver(json{{"event", "offline"}, {"nodeID", "bravo.acme"}});
  // Empty text means a write with no addresses. Had nothing been written, the optional would be
  // empty and the comparison would fail.
  EXPECT_EQ(a_->wg.LastAllowedFor(kKeyB), "");
  // The hook is given the peer's GUID, not its node id.
  EXPECT_EQ(cleared, std::vector<std::string>{kGuidB});
  auto [st, ok] = a_->states->GetPeerState("bravo.acme");
  ASSERT_TRUE(ok);
  EXPECT_EQ(st.ConnectMethod, stores::ConnectionState::Unknown);
  EXPECT_EQ(st.DirectCheckFailed, 0);
  EXPECT_TRUE(log_.Has("peer offline: bravo.acme was Direct, cleared /32, marked unknown"));

  // Emptied so that the last check sees only writes made by the two events that follow.
  a_->wg.allowed.clear();
  // hub-1 stands in the server list, and the event looks only among peers, so a hub server's
  // addresses are never cleared this way.
  Deliver(json{{"event", "offline"}, {"nodeID", "hub-1.acme"}});
  EXPECT_TRUE(log_.Has("peer offline: hub-1.acme not found in config"));
  Deliver(json{{"event", "offline"}, {"nodeID", "bravo.acme"}}, "charlie.acme");
  EXPECT_TRUE(a_->wg.Allowed().empty()) << "an offline event from a node is ignored";
}

// An endpoint a peer names for itself is kept only when it could be
// dialled from elsewhere.
TEST_F(HandlerTest, ConnTestEndpointsThatCannotBeDialledAreNotStored) {
  struct Case {
    const char* endpoint;
    bool stored;
  } cases[] = {
      {"127.0.0.1:51820", false},   {"0.0.0.0:51820", false},        {"169.254.1.9:51820", false},
      {"224.0.0.9:51820", false},   {"239.1.2.3:51820", false},      {"[::1]:51820", false},
      {"[fe80::1]:51820", false},   {"[ff02::1]:51820", false},      {"[::]:51820", false},
      {"198.51.100.9:51821", true},
  };
  for (const auto& c : cases) {
    a_->modes->ClearTestMode("bravo.acme");  // each request is a new test
    Deliver(json{{"type", "request"}, {"testType", "direct"}, {"guid", kGuidB}, {"endpoint", c.endpoint}},
            "bravo.acme");
    // A fact of the connection, kept by the state machine over the answer's
    // endpoint; the configuration keeps what the central service sent.
    const stores::PeerState rec = a_->states->GetPeerState("bravo.acme").first;
    // Compares two booleans, so it checks both directions: a usable endpoint must be learned and
    // any other must not be.
    EXPECT_EQ(rec.LearnedEndpoint == c.endpoint, c.stored) << c.endpoint << " -> " << rec.LearnedEndpoint;
    if (c.stored) {
      // Records which configured endpoint the learned one was taken over.
      EXPECT_EQ(rec.LearnedOver, "198.51.100.7:51820") << c.endpoint;
    } else {
      EXPECT_EQ(rec.LearnedEndpoint, "") << c.endpoint;
    }
    EXPECT_EQ(a_->cfg->GetPeer("bravo.acme")->Endpoint, "198.51.100.7:51820") << c.endpoint;
  }
  EXPECT_TRUE(log_.Has("Ignoring endpoint \"127.0.0.1:51820\" for bravo: not dialable"));
}

TEST_F(HandlerTest, EventWinsOverTypeAndBadPayloadsAreDropped) {
  // Carries both an event and a test request. The event is acted on and the request is not even
  // logged.
  Deliver(json{{"event", "offline"}, {"nodeID", "bravo.acme"}, {"type", "request"}, {"guid", kGuidB}});
  EXPECT_TRUE(log_.Has("peer offline: bravo.acme"));
  EXPECT_FALSE(log_.Has("ConnTest request"));
  // A number as event and an array as payload are both dropped without an error line.
  Deliver(json{{"event", 5}});
  Deliver(json::array());
  EXPECT_FALSE(log_.Has("Failed"));
  // A hub_ready before any SendHubConnect is logged and dropped.
  Deliver(json{{"success", true}, {"nodeID", "alpha.acme"}}, "hub.acme", "hub_ready");
  EXPECT_TRUE(log_.Has("Received hub_ready: nodeID=alpha.acme"));
  // No slot exists yet, so this fails at once and the 10 ms never start.
  auto r = a_->channel->WaitForHubReady(10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SendHubConnect not called");
}

TEST_F(HandlerTest, AcceptDropsForeignAndWideVirtualDeviceAddresses) {
  // A changed copy that is not written back to the configuration: the virtual devices that count
  // are those of the peer passed in.
  auto bravo = *a_->cfg->GetPeer("bravo.acme");
  bravo.VirtualDevices = std::vector<models::PeerVDev>{{.SecureIP = "10.77.0.50"}, {.SecureIP = "10.77.0.51"}};
  ASSERT_TRUE(a_->channel->AcceptBilateralTest(bravo, "direct", 10,
                                               " 10.77.0.50,\t10.77.0.51/32, 10.77.0.60, 10.77.0.0/24,junk,"));
  // Traced through the list: .50 and .51 are bravo's devices and stay, blanks and an explicit /32
  // making no difference; .60 is not bravo's, the /24 is wider than one address, and "junk" and
  // the empty last entry do not parse. Bravo's own address comes first.
  EXPECT_EQ(a_->wg.LastAllowedFor(kKeyB), "10.77.0.12/32,10.77.0.50/32,10.77.0.51/32");
  EXPECT_TRUE(a_->modes->IsInTestMode("bravo.acme"));
  auto relay = bravo;
  // A relay host is refused for a direct test, whatever addresses it offers.
  relay.RelayHost = true;
  EXPECT_FALSE(a_->channel->AcceptBilateralTest(relay, "direct", 10, ""));
}

TEST(SignalPayload, HubAnswers) {
  struct Case {
    std::string payload;
    std::string ready_error;  // empty: decodes
    std::string error_error;
  } cases[] = {
      {R"({"success":true,"nodeID":"a","secureIP":"10.0.0.2","network":"10.0.0.0/24","extra":[1]})", "", ""},
      {R"({"success":"yes"})", "unexpected field kinds", ""},
      {R"({"nodeID":5})", "unexpected field kinds", ""},
      {R"({"error":"blocked","code":7})", "", "unexpected field kinds"},
      {R"([1])", "unexpected field kinds", "unexpected field kinds"},
      {"{", "invalid JSON at byte 2: unexpected end of input", "invalid JSON at byte 2: unexpected end of input"},
      {std::string(100, '[') + std::string(100, ']'), "JSON nested deeper than 64 levels",
       "JSON nested deeper than 64 levels"},
  };
  // Every payload goes through both decoders, since a field of the wrong kind matters only to the
  // one that reads it: a text in "success" fails the first and passes the second.
  for (const auto& c : cases) {
    auto ready = DecodeHubReady(c.payload);
    EXPECT_EQ(ready ? "" : ready.error().text(), c.ready_error) << c.payload;
    auto error = DecodeHubError(c.payload);
    EXPECT_EQ(error ? "" : error.error().text(), c.error_error) << c.payload;
  }
  // The first payload again, this time for its values. Its unknown field "extra" is ignored.
  auto ready = DecodeHubReady(cases[0].payload);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (HubReadyResponse{.Success = true, .NodeID = "a", .SecureIP = "10.0.0.2", .Network = "10.0.0.0/24"}));
}

TEST(SignalParseIPList, Cases) {
  auto text = [](std::string_view in) {
    std::string out;
    for (const auto& n : ParseIPList(in)) out += (out.empty() ? "" : " ") + n.String();
    return out;
  };
  EXPECT_EQ(text(" 10.0.0.5 ,\t10.8.1.2/16,,bad, 10.0.0.5"), "10.0.0.5/32 10.8.0.0/16 10.0.0.5/32");
  EXPECT_EQ(text(""), "");
}

// ---- two agents through the hub ----

TEST_F(ChannelTest, TwoSidedTestAcceptSuccessConfirm) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  // Alpha's own virtual devices: one bravo knows, one it does not.
  ASSERT_TRUE(a_->devices->AddDevice(stores::VirtualDevice{.SecureIP = "10.77.0.40"}));
  ASSERT_TRUE(a_->devices->AddDevice(stores::VirtualDevice{.SecureIP = "10.77.0.66"}));
  ASSERT_TRUE(a_->channel->ConnectOnce());
  ASSERT_TRUE(b_->channel->ConnectOnce());

  ASSERT_TRUE(a_->channel->RequestBilateralTest("bravo.acme", "direct", 5s)) << log.All();
  EXPECT_TRUE(b_->modes->IsInTestMode("alpha.acme"));
  // Only .40 is opened beside alpha's own address. Alpha has .66 as well, but bravo's record of
  // alpha does not list it, so a node cannot widen its own access by naming more addresses.
  EXPECT_EQ(b_->wg.LastAllowedFor(kKeyA), "10.77.0.11/32,10.77.0.40/32");
  // The nudge runs on a task of its own.
  EXPECT_TRUE(WaitFor([&] { return !b_->wg.Nudges().empty(); }));
  EXPECT_EQ(b_->wg.Nudges(), std::vector<std::string>{"10.77.0.11"});
  // Both took the other's public endpoint as a learned one, over the
  // answer's endpoint their configurations keep.
  EXPECT_EQ(b_->states->GetPeerState("alpha.acme").first.LearnedEndpoint, "198.51.100.11:51820");
  EXPECT_EQ(a_->states->GetPeerState("bravo.acme").first.LearnedEndpoint, "198.51.100.12:51820");
  EXPECT_EQ(b_->cfg->GetPeer("alpha.acme")->Endpoint, "198.51.100.7:51820");
  EXPECT_EQ(a_->cfg->GetPeer("bravo.acme")->Endpoint, "198.51.100.7:51820");

  // Alpha is in test mode on bravo's side: bravo's own request for alpha
  // returns true at once, without asking.
  size_t relayed = server_->hub().Stats().relayed;
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(b_->channel->RequestBilateralTest("alpha.acme", "direct", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // The relay counter is unchanged, so the call was answered from bravo's own test mode and no
  // message went through the hub.
  EXPECT_EQ(server_->hub().Stats().relayed, relayed);
  // Returns true only once bravo has confirmed, so bravo's side can be checked straight away
  // without polling.
  ASSERT_TRUE(a_->channel->NotifyTestSuccess("bravo.acme", "direct")) << log.All();
  EXPECT_FALSE(b_->modes->IsInTestMode("alpha.acme"));
  auto [st, ok] = b_->states->GetPeerState("alpha.acme");
  ASSERT_TRUE(ok);
  EXPECT_EQ(st.ConnectMethod, stores::ConnectionState::Direct);

  // A second success finds no test mode and gets no answer.
  EXPECT_FALSE(a_->channel->NotifyTestSuccess("bravo.acme", "direct"));
  EXPECT_TRUE(log.Has("ConnTest success ignored from alpha.acme: not in test mode"));
  // A peer that is not configured is not asked.
  EXPECT_FALSE(a_->channel->RequestBilateralTest("nobody.acme", "direct", 1s));
  EXPECT_TRUE(log.Has("RequestBilateralTest: nobody.acme not found"));
}

TEST_F(ChannelTest, TwoSidedTestRejections) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  ASSERT_TRUE(a_->channel->ConnectOnce());
  ASSERT_TRUE(b_->channel->ConnectOnce());
  struct Case {
    const char* name;
    // Runs after bravo has been reset, and changes the one thing that should make it refuse.
    std::function<void()> setup;
    const char* reason;
  } cases[] = {
      {"identity mismatch",
       [&] { b_->Edit([](models::Config& c) { (*c.Wireguard.Peers)[0].GUID = "dddddddd-0000-4000-8000-000000000009"; }); },
       "GUID mismatch"},
      {"probe-capable", [&] { b_->Edit([](models::Config& c) { (*c.Wireguard.Peers)[0].Capabilities = "probe"; }); },
       "probe-capable"},
      {"cloak-incompatible", [&] { b_->Edit([](models::Config& c) { c.Wireguard.Self->Cloak = true; }); },
       "cloak-incompatible"},
      {"back-off",
       [&] {
         stores::PeerState st;
         st.ConnectMethod = stores::ConnectionState::Relayed;
         st.DirectCheckFailed = 2;
         // Ten minutes ahead, so the back-off is sure to be in force when the request arrives.
         st.DirectCheckNext = Now().Add(10min);
         b_->states->UpdatePeerState("alpha.acme", st);
       },
       "backoff"},
  };
  // Taken before the first case, so every case starts from the same configuration and not from the
  // changes of the one before.
  auto pristine = b_->cfg->GetConfigCopy();
  for (const auto& c : cases) {
    b_->SetConfig(pristine);
    b_->states->Clear();
    b_->modes->ClearAll();
    c.setup();
    EXPECT_FALSE(a_->channel->RequestBilateralTest("bravo.acme", "direct", 5s)) << c.name;
    // Alpha logs the reason it was given, so this also shows that bravo's answer carried it. The
    // log is shared by all cases, which works because every reason is different.
    EXPECT_TRUE(log.Has(fmt::format("RequestBilateralTest: bravo.acme rejected ({})", c.reason)))
        << c.name << "\n" << log.All();
    EXPECT_FALSE(b_->modes->IsInTestMode("alpha.acme")) << c.name;
  }
  // Checked once after all cases: a refused request must not have opened any address on bravo's
  // side.
  EXPECT_TRUE(b_->wg.Allowed().empty());
}

TEST_F(ChannelTest, CoordinatedProbeHonoursTheCooldown) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  std::atomic<int> probes{0};
  // Only bravo gets a probe hook. Alpha has none, which is what the reject at the end relies on.
  b_->channel->SetHooks(Hooks{.ProbePeerHook = [&](const models::Peer&) { ++probes; }});
  ASSERT_TRUE(a_->channel->ConnectOnce());
  ASSERT_TRUE(b_->channel->ConnectOnce());
  ASSERT_TRUE(a_->channel->RequestBilateralTest("bravo.acme", "probe", 5s));
  // The second request is accepted too; the cooldown suppresses the probe, not the answer.
  ASSERT_TRUE(a_->channel->RequestBilateralTest("bravo.acme", "probe", 5s));
  ASSERT_TRUE(WaitFor([&] { return probes.load() == 1; }));
  // Time for a second probe to show up, if one had been started, before the count is read again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_TRUE(log.Has("coordinated probe, cooldown - not re-probing"));
  // Without probe support the answer is a reject.
  EXPECT_FALSE(b_->channel->RequestBilateralTest("alpha.acme", "probe", 5s));
  EXPECT_TRUE(log.Has("rejected (no probe support)"));
}

TEST_F(ChannelTest, ForgedEventThroughTheHubIsIgnored) {
  testutil::LogCapture log("trace", {"signal"});
  StartServer();
  MakePair();
  ASSERT_TRUE(a_->channel->ConnectOnce());
  ASSERT_TRUE(b_->channel->ConnectOnce());
  // Alpha's name, GUID and address but a different key, with an endpoint changed as well:
  // accepting it would replace the key bravo holds for alpha.
  auto evil = MakePeer("alpha", kGuidA, "10.77.0.11", kKeyB);
  evil.Endpoint = "198.51.100.66:1";
  json payload = {{"event", "peer_update"},
                  {"nodeID", "alpha.acme"},
                  {"peer", json::parse(jsonfields::Dump(jsonfields::ToJson(evil)))}};
  // Alpha is a genuine, logged-in node here. The messages reach bravo with alpha as sender, and
  // since that is not the hub, both events are ignored.
  ASSERT_TRUE(a_->channel->SendMessageViaDaemon("bravo.acme", payload, ""));
  ASSERT_TRUE(a_->channel->SendMessageViaDaemon("bravo.acme", json{{"event", "offline"}, {"nodeID", "alpha.acme"}}, ""));
  ASSERT_TRUE(WaitFor([&] { return log.Has("ignored peer_update event from alpha.acme"); }));
  ASSERT_TRUE(WaitFor([&] { return log.Has("ignored offline event from alpha.acme"); }));
  // Both log lines have been seen by now, so the handler has dealt with the events, and unchanged
  // state means they were refused and not merely late.
  EXPECT_EQ(b_->cfg->GetPeer("alpha.acme")->PublicKey, kKeyA);
  EXPECT_TRUE(b_->wg.updates.empty());
  EXPECT_TRUE(b_->wg.Allowed().empty());
}

}  // namespace
}  // namespace palvenor::signal
