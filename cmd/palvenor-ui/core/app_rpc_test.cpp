#include "cmd/palvenor-ui/core/app_rpc.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "intern/paths/paths.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"
#include "intern/testutil/thread_count.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;

// The caller owns the returned descriptor and closes it. A failed connect is recorded as a test
// failure, but the descriptor is returned all the same.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left out of the copy, so the path stays terminated
  // even when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

class AppRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test in one process, so registering the types again has to succeed.
    ASSERT_TRUE(rpctypes::RegisterTypes());
    paths::SetPathsRoot(dir.path());
    std::filesystem::create_directories(dir.path() + "/tmp");
    rpcclient::ClientOptions co;
    co.agent_server_uid = ::getuid();
    co.caller_is_root = false;
    co.agent_socket = dir.file("agent.sock");
    co.app_socket = dir.file("client.sock");
    client_opts = co;
    AppOptions o;
    o.rpc = std::make_shared<rpcclient::RPCClient>(co);
    o.sync_config_manager = false;
    app = std::make_unique<App>(o);
    std::this_thread::sleep_for(110ms);  // past the start-up window
    app->SetContext(&ctx);
  }

  testutil::TempDir dir;
  rpcclient::ClientOptions client_opts;
  // The App is given a pointer to this, so it is declared before app and destroyed after it.
  testing::RecordingContext ctx;
  std::unique_ptr<App> app;
};

TEST_F(AppRpcTest, ConfigChangedPullsAfterASecond) {
  // Listens on the agent socket path the fixture gave the App, so the pull made by ConfigChanged
  // lands here and can be counted.
  testing::StandInDaemon daemon(dir.file("agent.sock"));
  daemon.Serve({{"GetAgentState", [](const rpc::Map&, rpc::Map& r) -> Status {
                   r["Authenticated"] = false;
                   return {};  // a reply missing keys still counts as a pull
                 }}});
  // A stale file at the path is replaced.
  testutil::WriteFile(dir.file("client.sock"), "stale");
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("client.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666);

  rpcclient::RPCClient client(client_opts);
  auto start = std::chrono::steady_clock::now();
  auto res = client.ElevateCallApp("App.ConfigChanged", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.ok()) << res.text();
  // The reply arrives only after the delayed pull, which is why the counts below can be checked
  // without waiting. The upper bound leaves two seconds of slack for a slow machine.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(daemon.Calls("GetAgentState"), 1);
  EXPECT_EQ(ctx.Names(), std::vector<std::string>{"dataUpdated"});
}

TEST_F(AppRpcTest, OpenWindowChecksItsArgument) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  rpcclient::RPCClient client(client_opts);
  struct Case {
    rpc::Map args;
    std::string error;
  };
  // Covers a text, a value of the wrong kind and a missing key. The last two give the same
  // message, and an empty error means success.
  const std::vector<Case> cases = {
      {{{"Command", "show"}}, ""},
      {{{"Command", 5}}, "missing or invalid Command field"},
      {{}, "missing or invalid Command field"},
  };
  for (const auto& c : cases) {
    auto res = client.ElevateCallApp("App.OpenWindow", c.args);
    EXPECT_EQ(res.text(), c.error);
  }
  EXPECT_EQ(ctx.shows, 0) << "the window is not changed";
  EXPECT_EQ(ctx.hides, 0);
}

TEST_F(AppRpcTest, CallersStartNoThreadPerConnection) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creation cannot be counted in this build";
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  rpcclient::RPCClient client(client_opts);
  // One call before the baseline, so that threads started on first use are not counted against the
  // connections.
  ASSERT_EQ(client.ElevateCallApp("App.OpenWindow", {{"Command", "show"}}).text(), "");
  const uint64_t before = testutil::ThreadCreations();
  // One connection per call, one after another, then many open at once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.ElevateCallApp("App.OpenWindow", {{"Command", "show"}}).text(), "");
  std::vector<int> fds;
  // All 20 connections are opened before the first request is written, and all requests are
  // written before the first reply is read, so they are open together.
  for (int i = 0; i < 20; ++i) fds.push_back(Connect(dir.file("client.sock")));
  for (size_t i = 0; i < fds.size(); ++i) {
    auto body = rpc::EncodeRequest(rpc::Request{i + 1, "App.OpenWindow", {{"Command", "show"}}});
    ASSERT_TRUE(body);
    ASSERT_TRUE(rpc::WriteFrame(fds[i], *body));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    auto frame = rpc::ReadFrame(fds[i], std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(frame) << frame.error().text();
    auto resp = rpc::DecodeResponse(*frame);
    ASSERT_TRUE(resp);
    // Sequence numbers run from 1 to 20, one per connection, so a reply sent to the wrong
    // connection would show.
    EXPECT_EQ(resp->seq, i + 1);
    EXPECT_EQ(resp->error, "");
    ::close(fds[i]);
  }
  // Exact equality over 40 connections, 20 in turn and 20 at once: a single new thread fails the
  // test.
  EXPECT_EQ(testutil::ThreadCreations(), before);
}

TEST_F(AppRpcTest, GarbageFrameClosesOnlyItsConnection) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  // Opened before the bad connection, so it is already there when that one is cut.
  int good = Connect(dir.file("client.sock"));
  int bad = Connect(dir.file("client.sock"));
  // The length 9 is given because the text holds a zero byte, at which a plain literal would end
  // after one character. The frame's length is correct; it is the body that cannot be decoded.
  ASSERT_TRUE(rpc::WriteFrame(bad, std::string("\xff\x00garbage", 9)));
  char b;
  pollfd p{bad, POLLIN, 0};
  // Bounds the wait, so a server that keeps the connection open fails the test instead of blocking
  // the read.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  EXPECT_EQ(::read(bad, &b, 1), 0) << "the server closed the garbage connection";
  ::close(bad);

  auto req = rpc::EncodeRequest(rpc::Request{7, "App.OpenWindow", {{"Command", "x"}}, std::nullopt});
  ASSERT_TRUE(req);
  ASSERT_TRUE(rpc::WriteFrame(good, *req));
  auto frame = rpc::ReadFrame(good, std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(frame) << frame.error().text();
  auto resp = rpc::DecodeResponse(*frame);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->seq, 7u);
  EXPECT_EQ(resp->error, "");
  ::close(good);
}

// The server's destructor calls Stop again, which returns at once because the listener is no
// longer listening.
TEST_F(AppRpcTest, StopRemovesTheSocket) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  server.Stop();
  EXPECT_FALSE(testutil::Exists(dir.file("client.sock")));
}

}  // namespace
}  // namespace palvenor::uicore

namespace palvenor::uicore {
namespace {

// Runs fn in a child process as uid 65534 and returns what it wrote.
std::string AsNobody(const std::function<std::string()>& fn) {
  // The child has its own copy of memory, so its result has to come back through a pipe.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The groups go first: once the uid has changed, the process no longer has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    // Only the forking thread exists in the child, so fn has to talk to the server in the parent.
    // The child leaves through _exit, which keeps it from running the test's destructors on shared
    // files.
    std::string text = fn();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not change its account reports "child failed", which does not match the
  // expected prefix, so it cannot pass for a refusal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

TEST_F(AppRpcTest, AnotherAccountCannotCallTheAppMethods) {
  PALVENOR_REQUIRE_ROOT();
  // The other account needs search permission on the directory to reach the socket; without it the
  // connect itself would fail.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() + "/tmp").c_str(), 0755), 0);
  testing::StandInDaemon daemon(dir.file("agent.sock"));
  daemon.Serve({{"GetAgentState", [](const rpc::Map&, rpc::Map&) -> Status { return {}; }}});
  AppRpcServer server(*app);
  const std::string path = dir.file("client.sock");
  ASSERT_TRUE(server.Start(path));
  for (const std::string method : {"App.ConfigChanged", "App.OpenWindow"}) {
    std::string got = AsNobody([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      // Connecting must work because the socket is open to every account. Only the close that
      // follows shows the refusal.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("no connect");
      auto req = rpc::EncodeRequest(rpc::Request{3, method, {{"Command", "show"}}, std::nullopt});
      (void)rpc::WriteFrame(fd, *req, std::chrono::steady_clock::now() + 2s);
      auto frame = rpc::ReadFrame(fd, std::chrono::steady_clock::now() + 3s);
      if (!frame) return "closed: " + frame.error().text();
      auto resp = rpc::DecodeResponse(*frame);
      return resp ? "answered: " + resp->error : "garbled";
    });
    // Searching at position 0 only makes this a prefix test.
    EXPECT_EQ(got.rfind("closed: ", 0), 0u) << method << ": " << got;
  }
  // Longer than the one-second delay before a pull, so a ConfigChanged call that had been let in
  // would be counted by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(daemon.Calls("GetAgentState"), 0) << "a foreign call made the program pull the agent's state";
  // Root (this test) is still served.
  rpcclient::RPCClient client(client_opts);
  auto res = client.ElevateCallApp("App.OpenWindow", {{"Command", "show"}});
  EXPECT_TRUE(res.ok()) << res.text();
}

TEST_F(AppRpcTest, OversizedFrameIsRefusedBeforeItsBody) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  struct Case {
    std::string name;
    // Both sizes are above the default max_frame of 1 MiB.
    uint32_t announced;
  } cases[] = {{"2 MB", 2u << 20}, {"64 MiB", 64u << 20}};
  for (const auto& c : cases) {
    int fd = Connect(dir.file("client.sock"));
    // Only the length prefix: a server that waits for the body keeps the
    // connection open.
    unsigned char head[4] = {static_cast<unsigned char>(c.announced >> 24), static_cast<unsigned char>(c.announced >> 16),
                             static_cast<unsigned char>(c.announced >> 8), static_cast<unsigned char>(c.announced)};
    // The length goes out with its high byte first: 2 << 20 is 0x00200000, sent as 00 20 00 00.
    ASSERT_EQ(::send(fd, head, 4, MSG_NOSIGNAL), 4);
    pollfd p{fd, POLLIN, 0};
    // Two seconds is well below the default frame_limit of ten, so a close within this time comes
    // from the announced size and not from that timeout.
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << c.name << ": the connection stayed open waiting for the body";
    char b;
    // End of file gives 0 and a reset gives -1; both count as closed.
    EXPECT_LE(::read(fd, &b, 1), 0) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace palvenor::uicore
