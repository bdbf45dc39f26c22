#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "cmd/palvenor-ui/core/stand_in_daemon_test.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"
#include "intern/upgrade/package.h"

namespace palvenor::uicore {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A loopback HTTP server that accepts `batch` connections before it answers
// any of them: a client that reads one file after another never gets its
// first answer, so only reads that run together all succeed.
class BatchServer {
 public:
  // Listens before the constructor returns, so a client can connect to base() at once, even if the
  // thread has not yet run.
  BatchServer(std::map<std::string, std::string> answers, size_t batch)
      : answers_(std::move(answers)), batch_(batch) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the kernel picked a free port; it is read back here
    // for base().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, because Run uses fd_ from its first step.
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~BatchServer() {
    // The thread is stopped and joined before the socket is closed, so Run never polls a closed
    // descriptor.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Works in two phases: first it collects connections and their request paths, then it answers
  // them all. It serves one batch and ends.
  void Run(std::stop_token st) {
    std::vector<std::pair<int, std::string>> conns;
    while (!st.stop_requested() && conns.size() < batch_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 50 ms to look for a stop request, so a test in which fewer clients connect can
      // still finish.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[2048];
      // Reads up to the blank line that ends the request head, which may arrive in several pieces.
      // Nothing follows it, as the reads are GET requests.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        // A client that stays silent for 2 s is given up on but still counts towards the batch.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // The path stands between the first two spaces of "GET /path HTTP/1.1". A head without a
      // space gives an empty path, which is answered with 404 unless the map holds one.
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      conns.emplace_back(c, sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    // Also reached after an early stop, so connections already accepted are answered and closed
    // rather than left open.
    for (auto& [c, path] : conns) {
      std::string resp;
      if (auto it = answers_.find(path); it != answers_.end()) {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
               "\r\nConnection: close\r\n\r\n" + it->second;
      } else {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  std::map<std::string, std::string> answers_;
  size_t batch_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Spells out the path that ReadChannelVersion builds after the base. It is written separately on
// purpose of comparison: if the layout changes there, the server answers 404 and the test fails.
std::string VerPath(const std::string& channel) {
  return "/linux/" + channel + "/palvenor-client-linux_" + channel + "_amd64.deb.ver";
}

// The rows cover the edges: a size with a stray letter becomes 0, one of twenty digits stops at
// the 64-bit limit, keys in lower case are not recognised, and an entry without a version is not
// available.
TEST(ChannelVersion, Parsing) {
  struct Case {
    std::string body;
    std::string version, build, sha;
    int64_t size;
    bool available;
  } cases[] = {
      {"Version: 1.4.0\nBuild: 77\nSHA256: ABCDEF0123\nSize: 123x\n", "1.4.0", "77", "ABCDEF0123", 0, true},
      {"version: 1.4.0\n", "", "", "", 0, false},
      {"Version: 1.4.0:beta\n", "1.4.0:beta", "", "", 0, true},
      {"Version: 2.0\r\nBuild: 9\r\nSize: 4096\r\n", "2.0", "9", "", 4096, true},
      {"Version: 1\nVersion: 2\nnoise line\nArch: arm\n", "2", "", "", 0, true},
      {"Size: 99999999999999999999\nVersion: x\n", "x", "", "", INT64_MAX, true},
      {"Size: -99999999999999999999\n", "", "", "", INT64_MIN, false},
      {"Size: +12\n", "", "", "", 12, false},
  };
  for (const auto& c : cases) {
    Json got = ParseChannelVersion("beta", c.body);
    // Compares the whole entry, so a key that is added or lost fails as well.
    EXPECT_EQ(got, (Json{{"Channel", "beta"},
                         {"Version", c.version},
                         {"Build", c.build},
                         {"Size", c.size},
                         {"SHA256", c.sha},
                         {"Available", c.available},
                         {"Error", ""}}))
        << c.body;
  }
}

// The fields below script the daemon: its handlers read them at each call, so a test can change
// the answers between two calls.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rpctypes::RegisterTypes());
    paths::SetPathsRoot(dir.path());
    daemon = std::make_unique<testing::StandInDaemon>(dir.file("agent.sock"));
    daemon->Serve({{"GetUpgradeChannel",
                    [this](const rpc::Map&, rpc::Map& r) -> Status {
                      r["Channel"] = channel;
                      return {};
                    }},
                   {"SetUpgradeChannel",
                    [this](const rpc::Map& a, rpc::Map& r) -> Status {
                      // Expects "Channel" to be present as text; a call without it would
                      // dereference a null pointer here.
                      sent = *rpc::Find(a, "Channel")->AsString();
                      // Empty unless a test fills it, and a reply without Success counts as
                      // stored.
                      r = set_reply;
                      return {};
                    }},
                   {"RunUpgrade", [this](const rpc::Map&, rpc::Map&) -> Status {
                      // Accepts the first start and refuses each later one, as a daemon with a
                      // running upgrade would.
                      if (++upgrades > 1) return Fail("upgrade already in progress");
                      return {};
                    }}});
  }
  std::unique_ptr<App> MakeApp(std::string base) {
    rpcclient::ClientOptions co;
    co.agent_server_uid = ::getuid();
    co.caller_is_root = false;
    co.agent_socket = dir.file("agent.sock");
    AppOptions o;
    o.rpc = std::make_shared<rpcclient::RPCClient>(co);
    o.sync_config_manager = false;
    o.call_timeout = 1s;
    o.download_base = std::move(base);
    // The limit for each manifest read. In the batch test all three connections have to arrive
    // within it.
    o.upgrade_read_timeout = 3s;
    return std::make_unique<App>(std::move(o));
  }

  testutil::TempDir dir;
  std::unique_ptr<testing::StandInDaemon> daemon;
  std::string channel;
  std::string sent;
  rpc::Map set_reply;
  int upgrades = 0;
};

TEST_F(UpgradeTest, ThreeChannelsReadTogether) {
  // "beta" is missing (404); the other two answer only once all three
  // reads have connected.
  BatchServer server({{VerPath("daily"), "Version: 1.5.0-d\r\nBuild: 501\r\nSize: 10\r\n"},
                      {VerPath("latest"), "Version: 1.4.0\nBuild: 400\nSHA256: AB12\nSize: 5\n"}},
                     3);
  // The batch size of 3 matches the number of channels. With reads one after another, the first
  // would wait for an answer until its 3 s were over.
  auto app = MakeApp(server.base());
  Json info = app->GetUpgradeInfo();
  EXPECT_EQ(info["CurrentVersion"], paths::Version());
  EXPECT_EQ(info["CurrentBuild"], paths::Build());
  EXPECT_EQ(info["CurrentChannel"], "latest");  // the daemon's channel is empty
  EXPECT_EQ(info["Channels"]["daily"]["Version"], "1.5.0-d");
  EXPECT_EQ(info["Channels"]["daily"]["Build"], "501");
  EXPECT_EQ(info["Channels"]["daily"]["Size"], 10);
  // A 404 leaves every field at its default and sets only the error, which differs from the
  // "network error" of a server that cannot be reached.
  EXPECT_EQ(info["Channels"]["beta"], (Json{{"Channel", "beta"},
                                            {"Version", ""},
                                            {"Build", ""},
                                            {"Size", 0},
                                            {"SHA256", ""},
                                            {"Available", false},
                                            {"Error", "not available"}}));
  EXPECT_EQ(info["Channels"]["latest"]["SHA256"], "AB12");
  EXPECT_EQ(info["Channels"]["latest"]["Available"], true);
}

TEST_F(UpgradeTest, UnreachableServerAndNoBase) {
  channel = "beta";
  // A port nothing listens on.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 yields a free port number. The socket never listens and is closed before
  // use, so connecting is refused at once instead of timing out.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto app = MakeApp("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  Json info = app->GetUpgradeInfo();
  // The daemon's part of the answer does not suffer when the download server is away.
  EXPECT_EQ(info["CurrentChannel"], "beta");
  for (const char* c : {"daily", "beta", "latest"}) EXPECT_EQ(info["Channels"][c]["Error"], "network error") << c;
  // An empty base is caught before any request is made.
  EXPECT_EQ(ReadChannelVersion("", "beta", 1s)["Error"], "could not determine package URL");
}

TEST_F(UpgradeTest, ChannelChoiceAndUpgradeStart) {
  // No base is needed, as none of the calls in this test reads a manifest.
  auto app = MakeApp("");
  ASSERT_TRUE(app->SetUpgradeChannel("beta"));
  EXPECT_EQ(sent, "beta");
  // A save the daemon reports as failed is a failure for the page.
  set_reply = {{"Success", false}, {"Error", "cannot write config"}};
  auto st = app->SetUpgradeChannel("daily");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot write config");
  // Without an Error text from the daemon the App puts in its own, so the page never gets an empty
  // message.
  set_reply = {{"Success", false}};
  EXPECT_EQ(app->SetUpgradeChannel("daily").error().text(), "could not store the upgrade channel");

  ASSERT_TRUE(app->StartUpgrade());
  auto again = app->StartUpgrade();
  ASSERT_FALSE(again);
  // The refusal is not a timeout, so the daemon's text is passed on unchanged.
  EXPECT_EQ(again.error().text(), "upgrade already in progress");
}

// The page reads the manifests of the server that `palvenor upgrade`
// downloads the packages from.
TEST(UpgradeServerTest, SameDownloadServerAsTheCommandLine) {
  EXPECT_EQ(DefaultDownloadBase(), upgrade::DownloadBaseURL());
  // Checks the default in AppOptions separately, since an App built without naming a server takes
  // its address from there.
  EXPECT_EQ(AppOptions{}.download_base, upgrade::DownloadBaseURL());
}

}  // namespace
}  // namespace palvenor::uicore
