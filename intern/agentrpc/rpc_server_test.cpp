// The daemon's RPC server on a socket in a temporary root, called with the
// real client and, where the wire itself matters, with raw frames.
#include "intern/agentrpc/rpc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/agent/events.h"
#include "intern/agent/host_prefs.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/agentrpc/rpc_methods.h"
#include "intern/agentrpc/rpc_test_support.h"
#include "intern/central/remote_cli.h"
#include "intern/client/client.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/records.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/alerts.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/testutil/testutil.h"
#include "intern/testutil/thread_count.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/testing/memory_device.h"
#include "tools/central-sim/server.h"

namespace palvenor::agentrpc {

using agent::GetEventQueue;
using agent::QueueEvent;
using agent::SetUINotifier;
using agent::SyncFlags;
using agent::kMaxPrefsBytes;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPassword = "pw-alice-Very-Secret";

centralsim::Account SimAccount() {
  nlohmann::json doc = {
      {"AccountID", "Acme"},
      {"Users", {{{"Username", "Alice@Example.com"}, {"Password", kPassword}}}},
      {"Network", "10.77.0.0/24"},
      {"DNSDomain", "acme.mesh"},
      {"SignalHub", "hub.acme"},
      {"Servers", nlohmann::json::array()},
  };
  auto account = centralsim::ParseAccount(doc);
  EXPECT_TRUE(account) << account.error().text();
  return *account;
}

class RpcServerTest : public testing::RpcFixture {
 protected:
  void SetUp() override {
    SetUpRoot();
    parts_.flags = flags_;
    SetUINotifier([this]() -> Status {
      ++notified_;
      return {};
    });
    auto sim = centralsim::Server::Start(SimAccount(), {});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    sim_url_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    EditConfig([&](models::Config& c) {
      c = config::NewConfig();
      c.Username = "old@example.com";
      c.AuthToken = "old-token";
      c.Authenticated = true;
      c.AccountID = "Acme";
      c.ConfigServer = sim_url_;
      c.Alerts.Webhooks = std::vector<models::Webhook>{{"https://hooks.example/x", "", "hook-key-1"}};
    });
    GetEventQueue().Clear();
  }

  void TearDown() override {
    server_.reset();
    SetUINotifier(nullptr);
  }

  void StartServer(RpcLimits limits = {}) {
    server_ = std::make_unique<AgentRpcServer>();
    DaemonMethodHooks hooks;
    hooks.start_sync = [this] { ++syncs_; };
    hooks.exit_process = [](int) { ADD_FAILURE() << "TestExit ran in a unit test"; };
    // "RunUpgrade" starts a program that does nothing.
    hooks.remote_cli = {.shell = {"true"}};
    RegisterDaemonMethods(*server_, SharedAgent(), hooks);
    server_->SetLimits(limits);
    // Whoever runs the test may change settings: root, or a member of the
    // test's own primary group.
    server_->SetChangeGroups({::getgid()});
    ASSERT_TRUE(server_->Start(socket_));
  }

  models::Config Cfg() { return TheAgent().config().GetConfigCopyClient(); }

  rpcclient::CallResult Call(const std::string& method, const rpc::Map& args = {}) {
    rpcclient::ClientOptions o;
    o.agent_server_uid = ::getuid();
    o.caller_is_root = false;
    o.agent_socket = socket_;
    rpcclient::RPCClient client(o);
    auto r = client.ElevateCallAgent("Daemon." + method, args);
    // Every reply carries only the keys and kinds its catalogue row lists.
    if (r) {
      auto checked = CheckReply(method, r.reply);
      EXPECT_TRUE(checked) << checked.error().text();
    }
    return r;
  }

  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  void Send(int fd, uint64_t seq, const std::string& method, rpc::Map args = {}) {
    auto body = rpc::EncodeRequest(rpc::Request{seq, method, std::move(args)});
    ASSERT_TRUE(body);
    ASSERT_TRUE(rpc::WriteFrame(fd, *body));
  }
  rpc::Response Receive(int fd, Duration limit = 5s) {
    auto f = rpc::ReadFrame(fd, std::chrono::steady_clock::now() + limit);
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    auto r = rpc::DecodeResponse(*f);
    EXPECT_TRUE(r);
    return r ? *r : rpc::Response{};
  }
  bool Closed(int fd) {
    auto f = rpc::ReadFrame(fd, std::chrono::steady_clock::now() + 5s);
    return !f && f.error().message() == rpc::kEOF;
  }
  std::unique_ptr<centralsim::Server> sim_;
  std::string sim_url_;
  std::unique_ptr<AgentRpcServer> server_;
  std::atomic<int> syncs_{0};
  std::atomic<int> notified_{0};
  // The flags the methods are registered with (a sync pass would share them).
  std::shared_ptr<SyncFlags> flags_ = std::make_shared<SyncFlags>();
};

TEST_F(RpcServerTest, CatalogueAndCantFindTexts) {
  std::set<std::string_view> names;
  for (const auto& e : MethodCatalogue()) names.insert(e.name);
  EXPECT_EQ(names.size(), 66u);
  // A stale file at the socket path is replaced.
  testutil::WriteFile(socket_, "left by a crashed run");
  StartServer();
  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  struct Case {
    std::string method;
    std::string error;
  } cases[] = {
      {"Daemon.GetUIPort", "rpc: can't find method Daemon.GetUIPort"},
      {"Daemon.Ping", "rpc: can't find method Daemon.Ping"},
      {"App.ConfigChanged", "rpc: can't find service App.ConfigChanged"},
      {"Daemon.EnableRedirects", "redirects feature has been replaced with routes - use UpdateRoutes instead"},
  };
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = false;
  o.agent_socket = socket_;
  rpcclient::RPCClient client(o);
  for (const auto& c : cases) {
    auto r = client.ElevateCallAgent(c.method, {});
    EXPECT_EQ(r.text(), c.error) << c.method;
    EXPECT_TRUE(r.reply.empty());
  }
  // Every catalogue name is served (none answers can't-find).
  for (const auto& e : MethodCatalogue()) {
    if (e.name == "TestTimeout" || e.name == "TestExit" || e.name == "WaitForEvent" || e.name == "RunUpgrade" ||
        e.name == "ClearLog" || e.name == "TunnelControl" || e.name == "ScanNetwork" || e.name == "GetNATStats") {
      continue;  // slow, or acting on the host
    }
    auto r = Call(std::string(e.name));
    EXPECT_THAT(r.text(), Not(HasSubstr("can't find"))) << e.name;
    EXPECT_THAT(r.text(), Not(HasSubstr("is not available"))) << e.name;
  }
  // A catalogue name that no package supplied a method for.
  server_.reset();
  AgentRpcServer bare;
  bare.SetChangeGroups({::getgid()});
  ASSERT_TRUE(bare.Start(socket_));
  EXPECT_EQ(Call("GetRoutes").text(), "Daemon.GetRoutes is not available in this version of the agent");
  bare.Shutdown();
}

// The table: every row has its handler and is served under the service's
// name, every reply list names kinds the check knows, and the check refuses
// a key the row does not list or a value of another kind.
TEST(MethodCatalogueTest, EveryRowIsServedAndItsRepliesChecked) {
  const std::set<std::string_view> kinds = {"null", "bool",     "int",  "uint", "float",  "string",
                                            "bytes", "time", "duration", "list", "map", "record"};
  for (const auto& e : MethodCatalogue()) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_NE(e.handler, nullptr);
    EXPECT_TRUE(Serves("Daemon." + std::string(e.name)));
    EXPECT_EQ(FindMethod(e.name), &e);
    for (size_t at = 0; at < e.replies.size();) {
      size_t end = std::min(e.replies.find(',', at), e.replies.size());
      std::string_view item = e.replies.substr(at, end - at);
      size_t colon = item.find(':');
      ASSERT_NE(colon, std::string_view::npos) << item;
      EXPECT_GT(colon, 0u) << item;
      EXPECT_TRUE(kinds.contains(item.substr(colon + 1))) << item;
      at = end + 1;
    }
  }
  for (std::string_view name : {"Daemon.Ping", "Daemon.GetUIPort", "GetConfig", "App.GetConfig", "Daemon."}) {
    EXPECT_FALSE(Serves(name)) << name;
  }
  EXPECT_TRUE(CheckReply("GetLogLevel", {{"LogLevel", "info"}}));
  EXPECT_TRUE(CheckReply("GetLogLevel", {}));
  EXPECT_EQ(CheckReply("GetLogLevel", {{"LogLevel", true}}).error().text(),
            "GetLogLevel replied LogLevel:bool, which its catalogue row does not list");
  EXPECT_EQ(CheckReply("GetLogLevel", {{"Level", "info"}}).error().text(),
            "GetLogLevel replied Level:string, which its catalogue row does not list");
  EXPECT_EQ(CheckReply("Ping", {}).error().text(), "Ping is not in the catalogue");
}

TEST_F(RpcServerTest, PipelinedCallsAreAnsweredOutOfOrder) {
  StartServer();
  int fd = Connect();
  Send(fd, 1, "Daemon.WaitForEvent");
  Send(fd, 2, "Daemon.GetLogLevel");
  rpc::Response fast = Receive(fd);
  EXPECT_EQ(fast.seq, 2u);
  EXPECT_EQ(fast.reply.at("LogLevel"), rpc::Value("debug"));
  QueueEvent("sync_complete");
  rpc::Response slow = Receive(fd);
  EXPECT_EQ(slow.seq, 1u);
  EXPECT_EQ(slow.reply.at("Type"), rpc::Value("sync_complete"));
  ::close(fd);
}

TEST_F(RpcServerTest, OversizedRequestsCloseOnlyTheirConnection) {
  StartServer();
  int healthy = Connect();
  // 64 MiB of nulls announced: refused before any of it is read.
  int big = Connect();
  const unsigned char head[4] = {0x04, 0x00, 0x00, 0x00};
  ASSERT_EQ(::write(big, head, 4), 4);
  EXPECT_TRUE(Closed(big));
  ::close(big);
  // Under the frame limit but far more elements than a request may hold.
  int many = Connect();
  rpc::List nulls(300000);
  Send(many, 1, "Daemon.GetAppState", {{"x", rpc::Value(nulls)}});
  EXPECT_TRUE(Closed(many));
  ::close(many);
  Send(healthy, 7, "Daemon.GetAppState");
  rpc::Response r = Receive(healthy);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_TRUE(r.reply.contains("AppState"));
  ::close(healthy);
}

TEST_F(RpcServerTest, ConnectionsAndIdleTimeAreBounded) {
  RpcLimits limits;
  limits.max_connections = 2;
  limits.max_connections_per_uid = 2;
  limits.idle_limit = 300ms;
  StartServer(limits);
  int a = Connect();
  int b = Connect();
  std::this_thread::sleep_for(50ms);
  // A third connection waits to be accepted while both slots are taken.
  int c = Connect();
  Send(c, 1, "Daemon.GetLogLevel");
  auto early = rpc::ReadFrame(c, std::chrono::steady_clock::now() + 100ms);
  EXPECT_FALSE(early) << "served beyond the connection limit";
  // The idle ones are closed after the idle limit, and the waiting one is
  // served in a freed slot.
  EXPECT_TRUE(Closed(a));
  EXPECT_TRUE(Closed(b));
  rpc::Response r = Receive(c);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_TRUE(r.error.empty()) << r.error;
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(RpcServerTest, OneAccountCannotHoldEverySlot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is bounded only by the total; run as another user";
  RpcLimits limits;
  limits.max_connections_per_uid = 2;
  StartServer(limits);
  int a = Connect();
  int b = Connect();
  std::this_thread::sleep_for(50ms);
  int c = Connect();
  EXPECT_TRUE(Closed(c)) << "a third connection of the same account is refused";
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(RpcServerTest, LongPollsLeaveTheWorkersToQuickCallsAndNoCallStartsAThread) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creation cannot be counted in this build";
  RpcLimits limits;
  limits.workers = 2;
  limits.holding_workers = 2;
  StartServer(limits);
  ASSERT_TRUE(Call("GetLogLevel"));
  const uint64_t before = testutil::ThreadCreations();
  // More long polls than workers and holding threads together.
  std::set<int> polls;
  for (int i = 0; i < 6; ++i) {
    int fd = Connect();
    Send(fd, 1, "Daemon.WaitForEvent");
    polls.insert(fd);
  }
  // Quick calls are still answered, each on a connection of its own.
  for (int i = 0; i < 100; ++i) {
    auto r = Call("GetLogLevel");
    ASSERT_TRUE(r) << r.text();
  }
  // Only the two holding threads were started, once.
  EXPECT_LE(testutil::ThreadCreations() - before, 2u);
  // The polls beyond the holding threads wait their turn: one event each
  // lets them through one after another.
  for (int round = 0; round < 6 && !polls.empty(); ++round) {
    QueueEvent("vdev_changed");
    std::vector<pollfd> fds;
    for (int fd : polls) fds.push_back({fd, POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0) << "no poll answered";
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      rpc::Response r = Receive(p.fd);
      ASSERT_TRUE(r.reply.contains("Type")) << "error: " << r.error;
      EXPECT_EQ(r.reply.at("Type"), rpc::Value("vdev_changed"));
      ::close(p.fd);
      polls.erase(p.fd);
    }
  }
  EXPECT_TRUE(polls.empty());
  for (int fd : polls) ::close(fd);
}

TEST_F(RpcServerTest, ShutdownRemovesTheSocketAndLetsRunningCallsFinish) {
  StartServer();
  int fd = Connect();
  Send(fd, 1, "Daemon.WaitForEvent");
  std::this_thread::sleep_for(100ms);
  // Shutdown waits 2 s at most for running calls: the event goes in as soon
  // as the socket is gone, so a loaded machine does not outlast the grace.
  std::jthread stopper([&] { server_->Shutdown(); });
  for (int i = 0; i < 100 && testutil::Exists(socket_); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(testutil::Exists(socket_));
  QueueEvent("vdev_changed");
  rpc::Response r = Receive(fd);
  ASSERT_TRUE(r.reply.contains("Type")) << "error: " << r.error;
  EXPECT_EQ(r.reply.at("Type"), rpc::Value("vdev_changed"));
  auto refused = Call("GetLogLevel");
  EXPECT_EQ(refused.kind, rpcclient::CallErrorKind::NoServer) << refused.text();
  stopper.join();
  ::close(fd);
  EXPECT_THAT(Log(), HasSubstr("daemon - RPC server shutdown complete"));
}

TEST_F(RpcServerTest, LoginAgainstTheCentralService) {
  StartServer();
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    std::optional<centralsim::Override> script;
    std::string stored_server;
    rpc::Map args;
    std::string error;  // empty: success
    std::optional<bool> authenticated;
    // The login stored afterwards (user, token empty means logged out).
    std::string user;
    bool token;
    // The next pass is due to start the tunnel (a login stored with
    // AutoStart on).
    bool auto_start_pending = false;
  } cases[] = {
      {"accepted", std::nullopt, sim_url_,
       {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}},
       "", true, "Alice@Example.com", true, true},
      {"auth only at another server", std::nullopt, dead,
       {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}, {"AuthOnly", "true"},
        {"ConfigServer", sim_url_}},
       "", true, "old@example.com", true},
      {"status 500 keeps the login", centralsim::Override{.path = "/api/client/login", .status = 500}, sim_url_,
       {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}},
       "server returned status 500", std::nullopt, "old@example.com", true},
      {"not JSON", centralsim::Override{.path = "/api/client/login", .body = "<html>portal</html>"}, sim_url_,
       {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}},
       "invalid character '<' looking for beginning of value", std::nullopt, "old@example.com", true},
      {"refused clears the login", std::nullopt, sim_url_,
       {{"Username", "alice@example.com"}, {"Password", "wrong"}},
       "", false, "", false},
      {"empty token", centralsim::Override{.path = "/api/client/login",
                                           .body = R"({"Error":"","Username":"alice","AuthToken":""})"},
       sim_url_, {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}},
       "login failed", std::nullopt, "alice", false},
      {"server unreachable", std::nullopt, dead,
       {{"Username", "alice@example.com"}, {"Password", std::string(kPassword)}},
       "failed to contact server http://127.0.0.1:1: ", std::nullopt, "old@example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditConfig([&](models::Config& cfg) {
      cfg.Username = "old@example.com";
      cfg.AuthToken = "old-token";
      cfg.Authenticated = true;
      cfg.ConfigServer = c.stored_server;
    });
    sim_->central().ClearOverrides();
    if (c.script) sim_->central().AddOverride(*c.script);
    flags_->auto_start_pending = false;
    int fd = Connect();
    Send(fd, 1, "Daemon.LoginCentral", c.args);
    rpc::Response r = Receive(fd, 10s);
    ::close(fd);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.reply.at("Authenticated"), rpc::Value(*c.authenticated));
    } else {
      EXPECT_THAT(r.error, HasSubstr(c.error));
      EXPECT_TRUE(r.reply.empty()) << "a failed call carries no reply keys";
    }
    models::Config stored = Stored();
    EXPECT_EQ(stored.Username, c.user);
    EXPECT_EQ(!stored.AuthToken.empty(), c.token);
    EXPECT_EQ(stored.Authenticated, c.token);
    EXPECT_EQ(stored.ConfigServer, c.stored_server);
    EXPECT_EQ(flags_->auto_start_pending.load(), c.auto_start_pending);
  }
  // A real login stores the server's spelling of the name and asks for a
  // pass; the password never reaches the log.
  EXPECT_GE(notified_.load(), 1);
  EXPECT_THAT(Log(), HasSubstr("daemon - Logging in for alice@example.com"));
  EXPECT_THAT(Log(), HasSubstr("daemon - User Alice@Example.com is authenticated"));
  EXPECT_THAT(Log(), Not(HasSubstr(std::string(kPassword))));
  auto requests = sim_->central().Requests("/api/client/login");
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.front().body.contains("AuthOnly"));

  // Logout always succeeds and leaves the node logged out; the next pass
  // sets up signalling again.
  flags_->hub_connected = true;
  EXPECT_TRUE(Call("Logout"));
  EXPECT_FALSE(Stored().Authenticated);
  EXPECT_TRUE(Stored().AuthToken.empty());
  EXPECT_FALSE(flags_->hub_connected.load());
}

TEST_F(RpcServerTest, SettingsTexts) {
  StartServer();
  struct Case {
    std::string method;
    rpc::Map args;
    std::string error;  // empty: success
  } cases[] = {
      {"SetLogLevel", {{"LogLevel", "loud"}}, "error setting log level: "},
      {"SetLogLevel", {{"LogLevel", int64_t{3}}}, "error settings log level"},
      {"SetLogAreas", {{"LogAreas", rpc::List{rpc::Value("sync"), rpc::Value(int64_t{1})}}},
       "error setting log areas: invalid area type"},
      {"SetLogAreas", {{"LogAreas", "sync"}}, "error setting log areas: invalid type"},
      {"SetConfigServer", {{"ConfigServer", "ftp://central.example"}}, "error setting configserver: "},
      {"SetConfigServer", {{"ConfigServer", "central.example"}}, "error setting configserver: "},
      {"SetListenPort", {{"ListenPort", "0"}}, "error setting listen port: invalid port '0'"},
      {"SetListenPort", {{"ListenPort", "65536"}}, "error setting listen port: invalid port '65536'"},
      {"SetListenPort", {{"ListenPort", "port"}}, "error setting listen port: invalid port 'port'"},
      {"SetTunnelMTU", {{"MTU", "1500"}}, "error setting mtu: mtu must be 1280 to 1420, or 'default'"},
      {"SetUpgradeChannel", {{"Channel", "latest; reboot"}}, "invalid channel/version"},
      {"SetUpgradeChannel", {{"Channel", "1.2"}}, "invalid channel/version"},
      {"SetLegacyFirewall", {{"Enable", "on"}}, "legacy firewall only available on Kestrova"},
      {"TunnelAutoStart", {{"Value", "true"}}, "TunnelAutoStart: missing command"},
      {"RunAgentTask", {}, "RunAgentTask: missing command"},
      {"TunnelControl", {}, "TunnelControl: missing command"},
      {"SignalEcho", {{"Dest", "hub"}}, "missing or invalid Data"},
      {"SignalSend", {{"To", "x"}, {"Payload", "text"}}, "missing or invalid Payload"},
      {"SignalEcho", {{"Dest", "hub"}, {"Data", "x"}}, "failed to send echo: signal channel not connected"},
      {"SignalSendJSON", {{"To", "x"}, {"PayloadJSON", "not json"}},
       "failed to send message: signal channel not connected"},
      {"SetLogLevel", {{"LogLevel", "WARN"}}, ""},
      {"SetUpgradeChannel", {{"Channel", "1.3.2-cli"}}, ""},
      {"SetUpgradeChannel", {{"Channel", ""}}, ""},
      {"SetTunnelMTU", {{"MTU", " Default "}}, ""},
      {"RunAgentTask", {{"Task", "restart"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.method << ": " << r.text();
    } else {
      EXPECT_THAT(r.text(), HasSubstr(c.error)) << c.method;
      EXPECT_TRUE(r.reply.empty());
    }
  }
  models::Config stored = Stored();
  EXPECT_EQ(stored.LogLevel, "warn") << "the canonical lower-case word";
  EXPECT_EQ(stored.UpgradeChannel, "1.3.2-cli");
  EXPECT_EQ(stored.Wireguard.MTU, 0);
  EXPECT_EQ(Call("GetLogLevel").reply.at("LogLevel"), rpc::Value("warning"));
  EXPECT_EQ(Call("GetUpgradeChannel").reply.at("Channel"), rpc::Value("1.3.2-cli"));
  logging::UpdateSettings("debug", {});

  // A new configuration server logs the node out and makes the next pass
  // set up signalling again; its user information never reaches the log.
  flags_->hub_connected = true;
  auto set = Call("SetConfigServer", {{"ConfigServer", "https://ops:hunter2@central.example"}});
  ASSERT_TRUE(set) << set.text();
  EXPECT_FALSE(flags_->hub_connected.load());
  EXPECT_FALSE(Stored().Authenticated);
  EXPECT_TRUE(Stored().AuthToken.empty());
  EXPECT_THAT(Log(), HasSubstr("Config server changed to https://central.example; device logged out"));
  EXPECT_THAT(Log(), Not(HasSubstr("hunter2")));
  EXPECT_FALSE(Call("GetAgentState").reply.at("Authenticated").AsBool().value_or(true));
}

TEST_F(RpcServerTest, LogAreaMessages) {
  StartServer();
  auto areas = [](std::vector<std::string> l) { return rpc::Map{{"LogAreas", rpc::Value::Of(l)}}; };
  // The stored level is applied with the areas.
  EditConfig([](models::Config& c) { c.LogLevel = "debug"; });
  ASSERT_TRUE(Call("SetLogAreas", areas({"sync", "conn", "logging"})));
  ASSERT_TRUE(Call("SetLogAreas", areas({"conn", "proxy", "logging"})));
  EXPECT_THAT(Log(), HasSubstr("logging - Log areas: +proxy -sync"));
  auto r = Call("SetLogAreas", areas({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.reply.at("Message"), rpc::Value("Log areas updated successfully"));
  ASSERT_TRUE(Stored().LogAreas);
  EXPECT_TRUE(Stored().LogAreas->empty());
  logging::UpdateSettings("debug", {});

  std::string all;
  for (const auto& a : logging::CanonicalAreas()) all += (all.empty() ? "" : ", ") + a;
  struct Case {
    std::vector<std::string> old_list, new_list;
    std::string message;
  } cases[] = {
      {{"sync", "conn"}, {}, "Log areas set to " + all},
      {{"sync", "conn"}, {"none"}, "Log areas set to none"},
      {{}, {"sync"}, "Log areas set to sync"},
      {{"none"}, {"sync", "conn"}, "Log areas set to sync, conn"},
      {{"sync", "conn"}, {"conn", "proxy"}, "Log areas: +proxy -sync"},
      {{"sync"}, {"sync", "conn"}, "Log areas: +conn"},
      {{"sync", "conn"}, {"conn"}, "Log areas: -sync"},
      {{"conn", "sync"}, {"sync", "conn"}, ""},
      {{}, logging::CanonicalAreas(), ""},
      {{"none"}, {"none"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogAreasChangeMessage(c.old_list, c.new_list), c.message);
}

TEST_F(RpcServerTest, RepliesNeverCarryThePrivateKey) {
  StartServer();
  ASSERT_FALSE(Cfg().Wireguard.PrivateKey.empty());
  auto state = Call("GetAgentState");
  ASSERT_TRUE(state) << state.text();
  const auto* cfg = state.reply.at("Config").As<models::Config>();
  ASSERT_NE(cfg, nullptr);
  EXPECT_TRUE(cfg->Wireguard.PrivateKey.empty());
  // A caller of the change tier gets the token and the webhook key.
  EXPECT_EQ(cfg->AuthToken, "old-token");
  EXPECT_EQ(state.reply.at("AuthToken"), rpc::Value("old-token"));
  for (const char* key : {"Authenticated", "AppState", "Peers", "WgPeers", "PeersStatus"}) {
    EXPECT_TRUE(state.reply.contains(key)) << key;
  }
  auto text = Call("GetConfig");
  ASSERT_TRUE(text);
  const std::string& json = *text.reply.at("config").AsString();
  EXPECT_THAT(json, Not(HasSubstr(Cfg().Wireguard.PrivateKey)));
  models::Config decoded;
  ASSERT_TRUE(models::DecodeConfig(json, decoded));
  models::Config want = Cfg();
  want.Wireguard.PrivateKey.clear();
  EXPECT_EQ(decoded.Wireguard.PublicKey, want.Wireguard.PublicKey);
  EXPECT_EQ(decoded.GUID, want.GUID);

  // Below the change tier the token and webhook keys are blanked too.
  models::Config reader = ConfigForCaller(Cfg(), Tier::Read);
  EXPECT_TRUE(reader.AuthToken.empty());
  EXPECT_TRUE(reader.Wireguard.PrivateKey.empty());
  EXPECT_TRUE((*reader.Alerts.Webhooks)[0].APIKey.empty());
  EXPECT_EQ((*reader.Alerts.Webhooks)[0].URL, "https://hooks.example/x");
}

TEST_F(RpcServerTest, ControlAndReads) {
  StartServer();
  ASSERT_TRUE(Call("RunAgentTask", {{"Task", "sync"}}));
  EXPECT_EQ(syncs_.load(), 1);
  // The tunnel is down in a unit test: a retest names the reason.
  auto retest = Call("RunAgentTask", {{"Task", "retest"}});
  EXPECT_EQ(retest.text(), "tunnel stopped");
  auto app = Call("GetAppState");
  ASSERT_TRUE(app);
  const auto* st = app.reply.at("AppState").As<stores::AppState>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Agent, "Running");
  EXPECT_EQ(st->Tunnel, "Stopped");
  auto version = Call("Version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version.reply.at("AccountID"), rpc::Value("Acme"));
  auto ep = Call("GetLocalEndpoint");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep.reply.at("Endpoint"), rpc::Value(""));
  EXPECT_NE(ep.reply.at("Error"), rpc::Value(""));
  EXPECT_TRUE(Call("TunnelAutoStart", {{"Value", false}}).reply.at("AutoStart") == rpc::Value(false));
  EXPECT_FALSE(Stored().AutoStart);

  // The upgrade starts detached (here a shell that does nothing); a second
  // request while the first may still run fails with only its text.
  auto first = Call("RunUpgrade");
  ASSERT_TRUE(first) << first.text();
  EXPECT_EQ(first.reply.at("Success"), rpc::Value(true));
  EXPECT_THAT(Log(), HasSubstr("upgrade - upgrade subprocess started via Daemon.RunUpgrade"));
  auto second = Call("RunUpgrade");
  EXPECT_EQ(second.text(), "upgrade already in progress");
  EXPECT_TRUE(second.reply.empty());
}

// What the agent holds: its configuration file and its stores, in memory
// and on disk.
struct AgentSnapshot {
  std::string config_file, peer_state_file, alerts_file, vdevices_file;
  stores::PeerStateMap peers;
  stores::AppState app;
  std::vector<stores::Alert> alerts;
  std::vector<stores::VirtualDevice> devices;
  models::Config config;
  friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};

std::string FileOrNone(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? testutil::ReadFile(path) : std::string("(none)");
}

AgentSnapshot Snapshot(agent::Agent& a) {
  a.peer_states().Flush();
  a.alerts().Flush();
  const auto& p = paths::GetPaths();
  return {FileOrNone(p.ConfigFile),         FileOrNone(p.PeerStateFile),  FileOrNone(p.AlertsFile),
          FileOrNone(p.VDevicesFile),       a.peer_states().GetPeersStateMap(), a.app_state().GetState(),
          a.alerts().Copy(),                a.devices().GetDevices(),     a.config().GetConfigCopy()};
}

// A method of the read tier changes nothing: every one of them leaves
// config.json, the stores and their files as they were, and the peers'
// WireGuard liveness is worked out for the reply only.
TEST_F(RpcServerTest, ReadMethodsLeaveConfigAndStoresAsTheyAre) {
  using wireguard::Key;
  Key k[3];
  for (auto& key : k) key = *Key::GeneratePrivate().PublicKey();
  auto dev = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
  wireguard::Device d;
  d.name = paths::WgInterface();
  Time now = Now();
  d.peers = {{.public_key = k[0], .preshared_key = Key::GeneratePrivate(), .last_handshake = now.Add(-200s)},
             {.public_key = k[1], .last_handshake = now.Add(-300s)},
             {.public_key = k[2]}};
  dev->Set(d);
  wireguard::SetControl(dev);
  wireguard::InvalidateWgPeerCache();
  EditConfig([&](models::Config& c) {
    std::vector<models::Peer> peers(3);
    for (int i = 0; i < 3; ++i) {
      peers[i].NodeID = "n" + std::to_string(i) + ".acme";
      peers[i].PublicKey = k[i].Base64();
    }
    c.Wireguard.Peers = peers;
  });
  auto& store = TheAgent().peer_states();
  for (int i = 0; i < 3; ++i) {
    stores::PeerState st;
    st.IsAliveWG = i != 0;
    store.UpdatePeerState("n" + std::to_string(i) + ".acme", st);
  }
  stores::Alert old_alert;
  old_alert.Created = now.Add(-13h);
  {
    // An alert past its age, which a read must leave out but not remove.
    std::unique_lock lock(TheAgent().alerts().Mu);
    TheAgent().alerts().Alerts = {old_alert};
  }
  StartServer();
  const AgentSnapshot before = Snapshot(TheAgent());

  auto r = Call("GetCurrentPeers");
  ASSERT_TRUE(r) << r.text();
  EXPECT_EQ(r.reply.at("Peers").As<std::vector<models::Peer>>()->size(), 3u);
  auto state = Call("GetAgentState");
  ASSERT_TRUE(state) << state.text();
  const auto* status = state.reply.at("PeersStatus").As<stores::PeerStateMap>();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->at("n0.acme").IsAliveWG) << "200 s old counts as alive";
  EXPECT_FALSE(status->at("n1.acme").IsAliveWG) << "300 s old does not";
  EXPECT_TRUE(status->at("n2.acme").IsAliveWG) << "no handshake keeps the stored flag";
  const auto* wg = state.reply.at("WgPeers").As<rpctypes::DevicePeerMap>();
  ASSERT_NE(wg, nullptr);
  ASSERT_TRUE(wg->contains(k[0].Base64()));
  EXPECT_TRUE(wg->at(k[0].Base64()).PresharedKey.empty()) << "preshared keys never travel";
  auto app = Call("GetAppState");
  ASSERT_TRUE(app) << app.text();
  EXPECT_EQ(app.reply.at("AppState").As<stores::AppState>()->Agent, "Running");
  auto alerts = Call("GetAlerts");
  ASSERT_TRUE(alerts) << alerts.text();
  EXPECT_EQ(alerts.reply.at("RecentCount"), rpc::Value(int64_t{0}));

  // And every other method of the read tier (but the two that only wait).
  for (const auto& e : MethodCatalogue()) {
    if (e.tier != Tier::Read || e.name == "WaitForEvent" || e.name == "TestTimeout") continue;
    SCOPED_TRACE(std::string(e.name));
    (void)Call(std::string(e.name));
  }
  EXPECT_TRUE(Snapshot(TheAgent()) == before) << "a read method changed the configuration or a store";
  EXPECT_FALSE(store.GetPeerState("n0.acme").first.IsAliveWG) << "the stored flag stays as it was";
  wireguard::SetControl(nullptr);
  wireguard::InvalidateWgPeerCache();
}

TEST_F(RpcServerTest, HostPrefsAreBounded) {
  StartServer();
  std::string big = R"({"SSHUser":")" + std::string(kMaxPrefsBytes, 'a') + R"("})";
  auto r = Call("SetHostPrefs", {{"Host", "cam.acme"}, {"Prefs", big}});
  EXPECT_THAT(r.text(), HasSubstr("invalid prefs: more than"));
  EXPECT_TRUE(Call("SetHostPrefs", {{"Host", "cam.acme"}, {"Prefs", R"({"SSHUser":"pi"})"}}));
}

TEST_F(RpcServerTest, ClientWrappers) {
  StartServer();
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = false;
  o.agent_socket = socket_;
  client::SetRPC(std::make_shared<rpcclient::RPCClient>(o));
  // The command line's own manager: it reads config.json, never writes it.
  const auto client_config = config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});

  sim_->central().ClearRequests();
  auto none = client::LoginAgent(*client_config, "alice@example.com", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(sim_->central().Requests("/api/client/login").empty()) << "an empty password makes no call";
  auto ok = client::LoginAgent(*client_config, "alice@example.com", kPassword);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(*ok);
  auto refused = client::LoginAgent(*client_config, "alice@example.com", "wrong");
  ASSERT_TRUE(refused) << "a refusal is no error";
  EXPECT_FALSE(*refused);
  sim_->central().AddOverride({.path = "/api/client/login", .body = "<!DOCTYPE html><p>maintenance</p>"});
  auto page = client::LoginAgent(*client_config, "alice@example.com", kPassword);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "failed to contact server " + sim_url_);
  sim_->central().ClearOverrides();

  EXPECT_TRUE(client::RunAgentSync());
  EXPECT_EQ(syncs_.load(), 1);
  auto retest = client::RunAgentRetest("beta");
  ASSERT_FALSE(retest);
  EXPECT_EQ(retest.error().text(), "not authenticated - run: palvenor login");
  auto autostart = client::TunnelAutoStart(true);
  ASSERT_TRUE(autostart);
  EXPECT_TRUE(*autostart);
  EXPECT_TRUE(Stored().AutoStart);
  std::ostringstream out;
  EXPECT_FALSE(client::Logout(*client_config, out));
  EXPECT_EQ(out.str(), "Device is NOT authenticated\n");

  // With the daemon gone: no error from TunnelControl, the client's text
  // from CheckLastContact together with the current time.
  server_->Shutdown();
  client::TunnelControl("STOP");
  EXPECT_THAT(Log(), HasSubstr("cli - tunnel stop: "));
  std::ostringstream printed;
  Time before = Now();
  Time last = client::CheckLastContact("a2V5", printed);
  EXPECT_FALSE(printed.str().empty());
  EXPECT_FALSE(last.Before(before));
  client::SetRPC(nullptr);
}

}  // namespace
}  // namespace palvenor::agentrpc
