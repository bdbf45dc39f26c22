/*
 * Runs the RPC client against real Unix stream sockets under a temporary root directory and checks
 * what each call returns: reply, error kind, error text and timing. Most tests talk to an
 * in-process server that counts its handler runs, so a call refused before sending can be told
 * from one that was sent and failed. Where another account has to call or to serve, a forked child
 * plays that part and reports back through a pipe. The fixture's options must be changed before a
 * client is made, because each client gets its own set. Server or impostor has to be listening
 * before the call, which their constructors see to.
 */
#include "intern/rpcclient/rpcclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/paths/paths.h"
#include "intern/models/config.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/rpc/server.h"
#include "intern/rpctypes/records.h"
#include "intern/rpctypes/register.h"
#include "intern/stores/alerts.h"
#include "intern/stores/vdevices.h"
#include "intern/testutil/testutil.h"

namespace palvenor::rpcclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a listening descriptor that the caller must close. The address starts zeroed and at most
// one byte less than its size is copied, so the path stays terminated. Closing the descriptor
// leaves the socket file in place, which the connection-refused test relies on.
int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// A real RPC server on a Unix socket, serving each connection on its own
// thread with the shared serve-one-connection helper.
class TestServer {
 public:
  // Handlers are registered first, then the socket is bound and listening, and the accepting
  // thread starts last. A client may therefore connect as soon as the constructor returns: the
  // backlog holds the connection until it is accepted.
  explicit TestServer(const std::string& path) : path_(path) {
    EXPECT_TRUE(server_.Register(
        "Daemon",
        {
            {"Echo",
             [this](const rpc::Map& args, rpc::Map& reply) -> Status {
               ++calls;
               reply = args;
               return {};
             }},
            {"Slow",
             [this](const rpc::Map&, rpc::Map& reply) -> Status {
               // Waits for up to 3 seconds, longer than the 2 second limit of the test that calls
               // it, but ends early once the destructor sets the stop flag, so tearing down the
               // server need not sit out the wait.
               ++calls;
               std::unique_lock lk(mu_);
               cv_.wait_for(lk, 3s, [&] { return stopping_; });
               reply["Done"] = true;
               return {};
             }},
            // Answers after a while, well past the moment a caller
            // stops looking for its answer and sleeps.
            {"Late",
             [this](const rpc::Map& args, rpc::Map& reply) -> Status {
               ++calls;
               std::this_thread::sleep_for(20ms);
               reply = args;
               return {};
             }},
            {"Fails",
             [this](const rpc::Map&, rpc::Map& reply) -> Status {
               ++calls;
               // The reply is filled before the failure is returned, so the caller's empty reply
               // shows that a failed call hands on no partial result.
               reply["Partial"] = 1;
               return Fail("an upgrade is already running");
             }},
            {"IntKind",
             [](const rpc::Map& args, rpc::Map& reply) -> Status {
               // Answers with the type name the server sees after decoding, which tells whether a
               // number kept its integer kind on the way in.
               const rpc::Value* v = rpc::Find(args, "n");
               reply["kind"] = v ? v->TypeName() : "absent";
               return {};
             }},
        }));
    listen_fd_ = ListenUnix(path);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  // The order matters. The flag is set under the mutex so that a waiting handler cannot miss it
  // between its check and its sleep. The accepting thread is joined before the connection list is
  // cleared, because it appends to that list without a lock. Clearing joins the connection
  // threads, and the listening descriptor is closed only when nothing polls it.
  ~TestServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.request_stop();
    acceptor_.join();
    conns_.clear();
    ::close(listen_fd_);
  }

  // Atomic because every connection has its own thread. It is raised on entry to a handler,
  // whether that handler then succeeds or fails; only the integer kind handler leaves it alone.
  std::atomic<int> calls{0};

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request; a plain blocking accept would keep
      // the destructor's join waiting for another caller.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The accepted descriptor is handed over to the serving call, as nothing here closes it.
      // Finished threads stay in the list until the destructor clears it.
      conns_.emplace_back([this, c] { server_.ServeConn(c); });
    }
  }

  std::string path_;
  rpc::Server server_;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::jthread> conns_;
  // Declared last, so the members its loop uses are constructed before it and destroyed after it.
  std::jthread acceptor_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so registering has to succeed again when several tests share a
    // process. A failure here skips the test body.
    ASSERT_TRUE(rpctypes::RegisterTypes());
    // Moves the socket paths below the temporary directory, so a test meets neither a running
    // daemon nor the sockets of another test.
    paths::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    opts.agent_server_uid = ::getuid();  // the test server runs as us
    opts.caller_is_root = false;
  }

  // Copies the options as they stand now. Changing them afterwards has no effect on a client
  // already made.
  RPCClient Client() const { return RPCClient(opts); }

  testutil::TempDir dir;
  ClientOptions opts;
};

// One sample of every kind the registry and the built-in values carry.
rpc::Map Samples() {
  models::Peer peer;
  peer.NodeID = "acme.ops.node-2";
  peer.HostIDPort = 51821;
  peer.LastHandshakeHub = Time::FromUnix(1700000000, 42, 3600);
  peer.ACL = models::ACL{{models::ACLEntry{"acme.ops", true, false}}};
  models::Route route{"db.example.net", "acme.ops.gw", std::vector<std::string>{"198.51.100.9"}, 1700000000, true,
                      false, "10.1.0.9"};
  models::Config cfg;
  cfg.NodeID = "acme.ops.node-1";
  // Set to an empty list on purpose, so that the round trip covers a list with no elements as well
  // as filled ones.
  cfg.LogAreas = std::vector<std::string>{};
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->ProxyPort = 40000;
  cfg.Wireguard.Peers = std::vector<models::Peer>{peer};
  models::Routes routes{true, "acme.ops.gw", std::vector<models::Route>{route}};
  models::Alerts alerts{true, std::vector<models::Webhook>{{"https://hooks.example.net/x", "Client", "key"}}};
  stores::Alert alert;
  alert.ID = "5b0e";
  alert.Event = stores::kAlertDisconnected;
  alert.Created = Time::FromUnix(1700000100, 999999999, -3600);
  stores::PeerState ps;
  ps.ConnectMethod = stores::ConnectionState::RHost;
  ps.TestMode = stores::ConnTestState{"n", "direct", true, "g", Time::FromUnix(1), Time::FromUnix(31), 30};
  rpctypes::DevicePeer dp;
  dp.PublicKey = "k=";
  dp.PersistentKeepaliveInterval = 25s;
  dp.AllowedIPs = {*IPPrefix::Parse("10.1.0.2/32")};
  rpctypes::AgentState agent;
  agent.Authenticated = true;
  agent.Peers = {peer};
  agent.Config = cfg;
  agent.WgPeers = {{"k=", dp}};
  agent.PeersStatus = {{"n", ps}};
  stores::VirtualDevice vd;
  vd.SecureIP = "10.1.5.1";
  vd.Enabled = true;

  // The numbers are picked to show a narrowed or sign-changed kind: 200, 60000 and 4000000000
  // exceed the signed range of their width, 1 << 40 does not fit in 32 bits, and the uint64 has
  // all bits set. 2.5 and -0.125 are exact in binary, so comparing them for equality is sound. The
  // bytes include a zero and 254, which cannot occur in UTF-8 text.
  return rpc::Map{
      // built-in kinds
      {"string", rpc::Value("text")},
      {"bool", rpc::Value(true)},
      {"int", rpc::Value(5)},
      {"int8", rpc::Value(int8_t{-5})},
      {"int16", rpc::Value(int16_t{-500})},
      {"int64", rpc::Value(int64_t{1} << 40)},
      {"uint8", rpc::Value(uint8_t{200})},
      {"uint16", rpc::Value(uint16_t{60000})},
      {"uint32", rpc::Value(uint32_t{4000000000u})},
      {"uint64", rpc::Value(~uint64_t{0})},
      {"float32", rpc::Value(2.5f)},
      {"float64", rpc::Value(-0.125)},
      {"bytes", rpc::Value(rpc::Bytes{0, 1, 254})},
      {"time", rpc::Value(Time::FromUnix(1700000000, 1, 19800))},
      {"duration", rpc::Value(Duration(1500ms))},
      {"list", rpc::Value(rpc::List{rpc::Value("a"), rpc::Value(1)})},
      {"map", rpc::Value(rpc::Map{{"k", rpc::Value(2.0)}})},
      // registered kinds
      {"AgentState", rpc::Value::Of(agent)},
      {"AppState", rpc::Value::Of(stores::AppState{"Online", "Running", "Running", "Running", "Waiting", "linux"})},
      {"Config", rpc::Value::Of(cfg)},
      {"Credentials", rpc::Value::Of(rpctypes::Credentials{"u@example.net", "pw"})},
      {"Peer", rpc::Value::Of(peer)},
      {"Route", rpc::Value::Of(route)},
      {"Routes", rpc::Value::Of(routes)},
      {"Wireguard", rpc::Value::Of(cfg.Wireguard)},
      {"Alert", rpc::Value::Of(alert)},
      {"Alerts", rpc::Value::Of(alerts)},
      {"[]Peer", rpc::Value::Of(std::vector<models::Peer>{peer, models::Peer{}})},
      {"[]Route", rpc::Value::Of(std::vector<models::Route>{route})},
      {"[]Alert", rpc::Value::Of(std::vector<stores::Alert>{alert})},
      {"[]string", rpc::Value::Of(std::vector<std::string>{"conn", "daemon"})},
      {"[]map[string]any", rpc::Value::Of(std::vector<rpc::Map>{{{"IP", rpc::Value("10.0.0.1")}}})},
      {"ACLEntry", rpc::Value::Of(models::ACLEntry{"acme.ops.x", true, true})},
      {"ACL", rpc::Value::Of(peer.ACL)},
      {"[]ACLEntry", rpc::Value::Of(std::vector<models::ACLEntry>{{"a", false, true}})},
      {"DevicePeer", rpc::Value::Of(dp)},
      {"map[string]DevicePeer", rpc::Value::Of(rpctypes::DevicePeerMap{{"k=", dp}})},
      {"map[string]PeerState", rpc::Value::Of(stores::PeerStateMap{{"n", ps}})},
      {"[]IDCheckResult", rpc::Value::Of(std::vector<rpctypes::IDCheckResult>{{"n", "10.1.0.2", "alive", 12, "dir", "udp"}})},
      {"[]IDProbeResult",
       rpc::Value::Of(std::vector<rpctypes::IDProbeResult>{
           {"n", true, 3, false, -1, "198.51.100.2:51820", "ok", "probe", "1.3.3", "b", "", ""}})},
      {"[]Def", rpc::Value::Of(std::vector<services::Def>{{22, "ssh", "Shell"}})},
      {"[]int", rpc::Value::Of(std::vector<int64_t>{22, -1})},
      {"[]map[string]string", rpc::Value::Of(std::vector<std::map<std::string, std::string>>{{{"a", "b"}}})},
      {"[]VirtualDevice", rpc::Value::Of(std::vector<stores::VirtualDevice>{vd})},
  };
}

TEST_F(ClientTest, EveryKindRoundTripsOverARealSocket) {
  TestServer server(paths::GetPaths().AgentSocket);
  rpc::Map sent = Samples();
  auto r = Client().ElevateCallAgent("Daemon.Echo", sent);
  ASSERT_TRUE(r.ok()) << r.text();
  // Equal sizes, together with every sent key being found below, mean that the reply has no extra
  // entries either.
  ASSERT_EQ(r.reply.size(), sent.size());
  for (const auto& [k, v] : sent) {
    ASSERT_TRUE(r.reply.contains(k)) << k;
    const rpc::Value& got = r.reply.at(k);
    // Checked apart from the value, so that a kind that changed on the way is reported by name.
    EXPECT_EQ(got.TypeName(), v.TypeName()) << k;
    EXPECT_EQ(got, v) << k;
  }
  EXPECT_EQ(r.reply.at("Config").As<models::Config>()->Wireguard.Self->ProxyPort, 40000);
  EXPECT_EQ(*r.reply.at("AgentState").As<rpctypes::AgentState>(), *sent.at("AgentState").As<rpctypes::AgentState>());
}

TEST_F(ClientTest, IntegerArrivesAsInteger) {
  TestServer server(paths::GetPaths().AgentSocket);
  auto r = Client().ElevateCallAgent("Daemon.IntKind", {{"n", rpc::Value(5)}});
  ASSERT_TRUE(r.ok()) << r.text();
  // A plain int literal is carried as a 32-bit integer and has to arrive as one, not as a
  // floating-point number or a wider integer.
  EXPECT_EQ(r.reply.at("kind"), rpc::Value("int32"));
}

TEST_F(ClientTest, MissingSocketFailsAtOnce) {
  auto start = Clock::now();
  auto r = Client().ElevateCallAgent("Daemon.Echo", {});
  // No server was started, so the socket file does not exist. The bound of 1 second lies well
  // below the 5 second connect limit and shows that the client does not keep waiting for the file
  // to appear.
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind, CallErrorKind::NoServer);
  EXPECT_NE(r.text().find("no such file or directory"), std::string::npos) << r.text();
  EXPECT_TRUE(r.reply.empty());
}

TEST_F(ClientTest, SocketWithoutListenerIsConnectionRefused) {
  int fd = ListenUnix(paths::GetPaths().ClientSocket);
  ::close(fd);  // the file stays, nobody listens
  auto r = Client().ElevateCallApp("App.ConfigChanged", {});
  EXPECT_EQ(r.kind, CallErrorKind::NoServer);
  EXPECT_NE(r.text().find("connection refused"), std::string::npos) << r.text();
}

TEST_F(ClientTest, SlowServerTimesOutAfterTheCallersLimit) {
  TestServer server(paths::GetPaths().AgentSocket);
  auto start = Clock::now();
  // The limit differs from the 5 second default, and the handler would answer after 3 seconds. A
  // duration between 1.9 and 2.8 seconds can therefore come only from the caller's own limit.
  auto r = Client().ElevateCallAgentWithTimeout("Daemon.Slow", {}, 2s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.timed_out());
  EXPECT_EQ(r.text(), "Palvenor is not ready. Please wait a moment and try again");
  EXPECT_TRUE(r.reply.empty());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2800ms);
}

TEST_F(ClientTest, LateAndQuickAnswersAlikeArriveWhole) {
  // Late answers come to a caller asleep, quick ones to one still looking;
  // calls after late ones (which look for their answer less) and calls
  // from several threads at once get theirs all the same.
  TestServer server(paths::GetPaths().AgentSocket);
  // One client object serves the loop and all four threads below, so this also covers concurrent
  // calls on shared client state.
  RPCClient client = Client();
  for (int i = 0; i < 12; ++i) {
    // Calls 0, 3, 6 and 9 are late ones and the other eight are quick, so quick calls follow right
    // after late ones.
    const std::string method = i % 3 == 0 ? "Daemon.Late" : "Daemon.Echo";
    auto r = client.ElevateCallAgent(method, {{"n", rpc::Value(int64_t{i})}});
    ASSERT_TRUE(r.ok()) << method << ": " << r.text();
    EXPECT_EQ(r.reply.at("n"), rpc::Value(int64_t{i})) << method;
  }
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The number is unique to thread and call, for example 207 for call 7 of thread 2, so an
        // answer delivered to the wrong caller would not compare equal.
        const int64_t n = t * 100 + i;
        auto r = client.ElevateCallAgent(i % 4 == t ? "Daemon.Late" : "Daemon.Echo", {{"n", rpc::Value(n)}});
        if (r.ok() && r.reply.at("n") == rpc::Value(n)) ++answered;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 40);
  // 12 calls in the loop and 4 times 10 in the threads: each request reached a handler exactly
  // once, with none repeated.
  EXPECT_EQ(server.calls.load(), 52);
}

TEST_F(ClientTest, ServerOfAnotherUidIsRefusedBeforeSending) {
  TestServer server(paths::GetPaths().AgentSocket);
  // The test server runs under our own uid, so expecting the next one makes the peer check fail
  // without needing a second account.
  opts.agent_server_uid = ::getuid() + 1;
  auto r = Client().ElevateCallAgent("Daemon.Echo", {{"Password", rpc::Value("secret")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind, CallErrorKind::Unavailable);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The uid that follows varies with who runs the test.
  EXPECT_EQ(r.text().rfind("RPC server not available: Daemon.Echo socket served by uid ", 0), 0u) << r.text();
  // Gives the server time to run a handler in case the request was sent after all; without the
  // pause the count could be read too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.calls.load(), 0);
}

TEST_F(ClientTest, ServerErrorIsPassedOnUnchanged) {
  TestServer server(paths::GetPaths().AgentSocket);
  auto r = Client().ElevateCallAgent("Daemon.Fails", {});
  EXPECT_EQ(r.kind, CallErrorKind::Remote);
  EXPECT_EQ(r.text(), "an upgrade is already running");
  EXPECT_TRUE(r.reply.empty());
  // An unknown method comes back as an error text from the server too, not as a failure to
  // connect.
  auto unknown = Client().ElevateCallAgent("Daemon.GetUIPort", {});
  EXPECT_EQ(unknown.text(), "rpc: can't find method Daemon.GetUIPort");
}

TEST_F(ClientTest, OtherConnectFailureIsNotAvailable) {
  // The name alone exceeds the 108 bytes that a Unix socket address holds on Linux, however short
  // the temporary directory's path is. The failure must be reported as unavailable and not as a
  // missing server.
  std::string long_path = dir.path() + "/" + std::string(120, 'x') + ".sock";
  auto r = Client().ElevateCall("App.ConfigChanged", {}, long_path);
  EXPECT_EQ(r.kind, CallErrorKind::Unavailable);
  EXPECT_EQ(r.text().rfind("RPC server not available: App.ConfigChanged ", 0), 0u) << r.text();
  EXPECT_NE(r.text().find("file name too long"), std::string::npos);
}

TEST_F(ClientTest, SocketTheCallerMayNotOpenIsNotAvailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  TestServer server(paths::GetPaths().AgentSocket);
  // Connecting to a Unix socket needs write permission on its file, which mode 0600 leaves to the
  // owner. The directory is opened up next, so that the refusal comes from the socket and not from
  // the path leading to it.
  ASSERT_EQ(::chmod(paths::GetPaths().AgentSocket.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: an ordinary user calling the root-owned socket.
    ::close(pipefd[0]);
    // The group goes first, since a process that has given up root can no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto r = Client().ElevateCallAgent("Daemon.Echo", {});
    // Test expectations that fail in the child would not reach the parent's result, so the child
    // sends the error kind and text through the pipe and the parent checks them.
    std::string text = std::to_string(static_cast<int>(r.kind)) + "|" + r.text();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end above.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got.rfind(std::to_string(static_cast<int>(CallErrorKind::Unavailable)) + "|RPC server not available: Daemon.Echo dial unix ", 0), 0u) << got;
  EXPECT_NE(got.find("permission denied"), std::string::npos) << got;
  EXPECT_EQ(server.calls.load(), 0);
}

TEST_F(ClientTest, RootCallerRefusesSymlinkAndForeignServer) {
  std::string real = dir.file("real.sock");
  TestServer server(real);
  // Forced on, so the checks meant for a root caller are also tested when the test runs as an
  // ordinary user.
  opts.caller_is_root = true;
  std::string link = paths::GetPaths().ClientSocket;
  std::filesystem::create_symlink(real, link);
  // Calls a method that the server behind the link does offer, so the call would succeed if the
  // link were followed.
  auto r = Client().ElevateCallApp("Daemon.Echo", {});
  EXPECT_EQ(r.kind, CallErrorKind::Unavailable);
  EXPECT_NE(r.text().find("symbolic link"), std::string::npos) << r.text();

  // The real file: its owner serves it.
  auto ok = Client().ElevateCall("Daemon.Echo", {{"a", rpc::Value(1)}}, real);
  EXPECT_TRUE(ok.ok()) << ok.text();

  if (::geteuid() == 0) {
    // A socket file that belongs to someone else than the server.
    ASSERT_EQ(::chown(real.c_str(), 4242, 4242), 0);
    // The server still runs as root while its file now belongs to uid 4242. Root may connect
    // whatever the owner, so only the comparison of the two uids can refuse this call.
    auto foreign = Client().ElevateCall("Daemon.Echo", {}, real);
    EXPECT_EQ(foreign.kind, CallErrorKind::Unavailable);
    EXPECT_NE(foreign.text().find("belongs to uid 4242"), std::string::npos) << foreign.text();
  }
}

TEST_F(ClientTest, HostileFramesDoNotBringTheServerDown) {
  TestServer server(paths::GetPaths().AgentSocket);
  // Opens a fresh connection for each message, as the server is expected to drop it, and passes
  // only if no answer frame can be read within 5 seconds.
  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths::GetPaths().AgentSocket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The server drops the connection instead of answering.
    auto f = rpc::ReadFrame(fd, Clock::now() + 5s);
    EXPECT_FALSE(f);
    ::close(fd);
  };
  // The length is big-endian: 04 00 00 01 is 4 * 2^24 + 1 = 67108865. The explicit size of 4 is
  // needed because the zero bytes would otherwise end the string after its first character.
  send_raw(std::string("\x04\x00\x00\x01", 4));  // 64 MiB + 1 announced
  // In CBOR 0x81 opens an array of one element, so this is 100000 arrays nested in each other,
  // closed off by the integer 0. The document is well formed and only its depth is extreme.
  std::string deep(100000, '\x81');
  deep.push_back('\x00');
  uint32_t n = static_cast<uint32_t>(deep.size());
  // The body has 100001 bytes, 0x000186A1, so the prefix is 00 01 86 A1 and the frame passes as
  // complete.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  send_raw(frame + deep);
  // An ordinary call afterwards shows that the server process outlived both messages and still
  // serves new connections.
  auto r = Client().ElevateCallAgent("Daemon.Echo", {{"still", rpc::Value("up")}});
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(r.reply.at("still"), rpc::Value("up"));
}

}  // namespace
}  // namespace palvenor::rpcclient

namespace palvenor::rpcclient {
namespace {

// A stand-in for whoever bound the desktop program's socket path first: a
// process of another account (uid 65534 when the test runs as root) that
// answers the first call on it with prepared bytes. It reports how many of
// them it got onto the socket before the caller hung up.
class ForeignAppSocket {
 public:
  // Returns only when the child is listening. One pipe carries that signal, the other the count of
  // bytes sent. Each side closes the ends it does not use, so that a child that dies shows up as
  // end of file instead of a read that never returns.
  ForeignAppSocket(const std::string& path, std::string answer) {
    int ready[2], report[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(report), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      // Real, effective and saved ids are all changed, so the child cannot return to root. The
      // group comes before the user, which needs root to change it. Without root the child keeps
      // the test's own account.
      if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(2);
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies the terminator as well. The path has to fit the address field, since nothing
      // shortens it here.
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      int conn = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      // The request: its length prefix, then its body.
      (void)!::read(conn, buf, sizeof buf);
      size_t sent = 0;
      while (sent < answer.size()) {
        // One send may take only part of the answer, so the loop goes on from where it stopped. A
        // caller that hangs up must give an error here and not a SIGPIPE, which would kill the
        // child before it can report.
        ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      (void)!::write(report[1], &sent, sizeof sent);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char c;
    // Blocks until the child has bound and is listening. If the child exits early, the read
    // returns 0 and the expectation fails.
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the stand-in could not bind " << path;
    ::close(ready[0]);
    report_ = report[0];
  }
  // The child may still be blocked waiting for a caller, so it is killed before it is waited for;
  // waiting then reaps it.
  ~ForeignAppSocket() {
    if (report_ >= 0) ::close(report_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Bytes of the answer sent before the caller hung up; nullopt when the
  // stand-in did not get to answer.
  std::optional<size_t> Sent() {
    // Gives up after 5 seconds. A child that ended without reporting yields a short read and so no
    // value. The count can be fetched only once, because reading takes it out of the pipe.
    size_t taken = 0;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::read(report_, &taken, sizeof taken) != sizeof taken) return std::nullopt;
    return taken;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Puts the length of the CBOR body in front of it as four big-endian bytes. A body of 300 bytes,
// 0x12C, gets the prefix 00 00 01 2C.
std::string Framed(const rpc::Json& doc) {
  std::string body;
  rpc::Json::to_cbor(doc, body);
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  return out + body;
}

TEST_F(ClientTest, AnswersOnTheDesktopProgramsSocketAreReadWithinSmallLimits) {
  // The directory must let the stand-in's account bind there.
  ASSERT_EQ(::chmod((dir.path() + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = paths::GetPaths().ClientSocket;
  // When run as root the impostor both owns the socket file and serves it as uid 65534, so the
  // owner check passes and the call gets as far as reading the answer.
  opts.caller_is_root = ::geteuid() == 0;
  // The error field is empty, so the answer itself reports success and a failed call must come
  // from the reading limits.
  auto answer = [](rpc::Json reply) {
    return rpc::Json{{"seq", 0}, {"method", "App.ConfigChanged"}, {"error", ""}, {"reply", std::move(reply)}};
  };
  rpc::Json many = rpc::Json::array();
  // In CBOR the values 0 to 23 take one byte, those to 255 two and the rest three: 24 + 464 + 8232
  // = 8720 bytes. That is below the frame limit of 16384 but far above the limit of 256 elements.
  for (int i = 0; i < 3000; ++i) many.push_back(i);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    // Refused from the length prefix: the caller hangs up before the body
    // and the rest never fits on the socket.
    bool before_body;
  } cases[] = {
      {"500 KB frame", Framed(answer({{"Junk", std::string(500000, 'x')}})), "exceeds the", true},
      // Small in bytes, but thousands of values.
      {"3,000 values", Framed(answer({{"Junk", rpc::Json::array({"list", many})}})), "holds more than", false},
      {"announces 2 GB", std::string("\x7f\xff\xff\xff", 4), "exceeds the", false},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    ForeignAppSocket impostor(path, c.bytes);
    auto r = Client().ElevateCallApp("App.ConfigChanged", {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.text().find(c.error), std::string::npos) << c.name << ": " << r.text();
    auto sent = impostor.Sent();
    ASSERT_TRUE(sent) << c.name;
    // Having read only the prefix, the caller leaves most of the 500 KB unsent. The 2 GB case
    // cannot be checked this way: its answer is nothing but the four prefix bytes, which always
    // fit.
    if (c.before_body) EXPECT_LT(*sent, c.bytes.size()) << c.name;
  }
  ::unlink(path.c_str());
}

TEST_F(ClientTest, DesktopProgramsSocketPathMustBeASocket) {
  const std::string path = paths::GetPaths().ClientSocket;
  std::string real = dir.file("real.sock");
  // A working server stands behind the link, so following it would give a successful call and
  // raise the count checked at the end.
  TestServer server(real);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directory(path); }, "is not a socket"},
      {"regular file", [&] { testutil::WriteFile(path, "x"); }, "is not a socket"},
      {"link to a socket", [&] { std::filesystem::create_symlink(real, path); }, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case planted, be it directory, file or link. For a link only
    // the link itself goes, and the real socket stays.
    std::filesystem::remove_all(path);
    c.plant();
    // Whoever calls, the path is looked at before connecting.
    for (bool root : {false, true}) {
      opts.caller_is_root = root;
      auto r = Client().ElevateCallApp("Daemon.Echo", {});
      EXPECT_EQ(r.kind, CallErrorKind::Unavailable) << c.name;
      EXPECT_NE(r.text().find(c.error), std::string::npos) << c.name << ": " << r.text();
    }
  }
  // Covers all six calls, three kinds of path each tried as an ordinary and as a root caller: not
  // one request got through the link.
  EXPECT_EQ(server.calls.load(), 0);
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace palvenor::rpcclient
