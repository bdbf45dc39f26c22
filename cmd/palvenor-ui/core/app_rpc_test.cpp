#include "cmd/palvenor-ui/core/app_rpc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "intern/paths/paths.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

class AppRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  testing::RecordingContext ctx;
  std::unique_ptr<App> app;
};

TEST_F(AppRpcTest, ConfigChangedPullsAfterASecond) {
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

TEST_F(AppRpcTest, GarbageFrameClosesOnlyItsConnection) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  int good = Connect(dir.file("client.sock"));
  int bad = Connect(dir.file("client.sock"));
  ASSERT_TRUE(rpc::WriteFrame(bad, std::string("\xff\x00garbage", 9)));
  char b;
  pollfd p{bad, POLLIN, 0};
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

TEST_F(AppRpcTest, StopRemovesTheSocket) {
  AppRpcServer server(*app);
  ASSERT_TRUE(server.Start(dir.file("client.sock")));
  server.Stop();
  EXPECT_FALSE(testutil::Exists(dir.file("client.sock")));
}

}  // namespace
}  // namespace palvenor::uicore
