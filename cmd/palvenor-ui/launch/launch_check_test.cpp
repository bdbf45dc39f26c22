#include "cmd/palvenor-ui/launch/launch_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "cmd/palvenor-ui/launch/stand_in_tools_test.h"
#include "intern/hostnet/dial.h"

namespace palvenor::uilaunch {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// Ends with the newline that LaunchCheck adds, since the tests compare the whole output.
constexpr std::string_view kUsage =
    "usage: palvenor-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST\n";

class LaunchCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.Add("xdg-open");
    tools.Add("xdg-mime", "", 1);
    tools.Add("x-terminal-emulator");
    // The file manager that the expected launches end in. OpenInFileManager looks for nemo first,
    // so adding a nemo here would change those results.
    tools.Add("nautilus");
    // Only these three schemes get a handler. That is why the rdp and vnc rows show false and "-",
    // and why smb and sftp fall back to the file manager.
    tools.AddGio({{"http", "web.desktop"}, {"https", "web.desktop"}, {"rtsp", "player.desktop"}});
    ::setenv("USER", "alice", 1);
    ::unsetenv("USERNAME");
    // A listening loopback port and a closed one.
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    open_port = Bind(listen_fd);
    ::listen(listen_fd, SOMAXCONN);
    // Binding and then closing a second socket yields a port number nobody listens on. The first
    // socket is still bound at this point, so the two numbers differ.
    int tmp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    closed_port = Bind(tmp);
    ::close(tmp);
  }
  void TearDown() override { ::close(listen_fd); }

  static int Bind(int s) {
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back the
    // number it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Runs the check; the tiles' ports in closed_tiles dial the closed
  // loopback port, all others the listening one.
  int Run(const Argv& args, std::string& out, std::set<int> closed_tiles = {}) {
    std::ostringstream os;
    LaunchCheckOptions o;
    o.sleep = [this](std::chrono::seconds s) { pauses.push_back(s.count()); };
    o.reachable = [this, closed_tiles](const std::string& host, int port, std::chrono::seconds t) {
      // The lookup goes by the tile's own port, so 22 in closed_tiles would close ssh and sftp
      // together.
      int real = closed_tiles.contains(port) ? closed_port : open_port;
      return hostnet::DialTCP4(host, static_cast<uint16_t>(real), t).has_value();
    };
    int status = LaunchCheck(args, os, o);
    out = os.str();
    return status;
  }

  testing::StandInTools tools;
  int listen_fd = -1, open_port = 0, closed_port = 0;
  std::vector<int64_t> pauses;
};

TEST_F(LaunchCheckTest, UsageAndOptionErrors) {
  std::string out;
  // No host, a host with a colon, an option without a host, and an IPv6 address: each must give
  // the usage line alone, without the option listing that option errors print.
  for (const Argv& args : {Argv{}, Argv{"a:b"}, Argv{"--open"}, Argv{"-user", "u", "fe80::1"}}) {
    EXPECT_EQ(Run(args, out), 2);
    EXPECT_EQ(out, kUsage);
  }
  // Messages show the option with one dash even when it was typed with two.
  EXPECT_EQ(Run({"--bogus", "h"}, out), 2);
  EXPECT_TRUE(out.starts_with("flag provided but not defined: -bogus\nUsage of launch-check:\n")) << out;
  EXPECT_EQ(Run({"h", "--user"}, out), 2);
  EXPECT_TRUE(out.starts_with("flag needs an argument: -user\n")) << out;
  EXPECT_EQ(Run({"--pause=x", "h"}, out), 2);
  EXPECT_TRUE(out.starts_with("invalid value \"x\" for flag -pause: parse error\n")) << out;
  EXPECT_TRUE(tools.Spawns().empty());
}

TEST_F(LaunchCheckTest, TableWithOneClosedPort) {
  std::string out;
  // smb is closed yet keeps true under BLUE, because the offer is withdrawn only after its row is
  // printed.
  ASSERT_EQ(Run({"127.0.0.1"}, out, {445}), 0);
  EXPECT_EQ(out,
            "TILE     PORT   BLUE   HOST PORT  APP\n"
            "web      80     true   open       web.desktop\n"
            "web tls  443    true   open       web.desktop\n"
            "smb      445    true   closed     File manager\n"
            "ftp      21     true   open       File manager\n"
            "ssh      22     true   open       terminal\n"
            "sftp     22     true   open       File manager\n"
            "rdp      3389   false  open       -\n"
            "vnc      5900   false  open       -\n"
            "camera   -      true   -          player.desktop\n");
  // Without --open the loop moves on before it launches or pauses.
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(tools.Spawns().empty());
}

TEST_F(LaunchCheckTest, HostAndOptionsMixAlike) {
  std::string first;
  ASSERT_EQ(Run({"127.0.0.1", "--user", "bob", "-pause=0"}, first), 0);
  for (const Argv& args : {Argv{"--user", "bob", "127.0.0.1", "-pause=0"}, Argv{"--user=bob", "-pause", "0", "127.0.0.1"},
                           Argv{"other.host", "--user", "bob", "127.0.0.1", "--pause", "0"}}) {
    std::string out;
    ASSERT_EQ(Run(args, out), 0);
    EXPECT_EQ(out, first);
  }
}

TEST_F(LaunchCheckTest, OpenLaunchesOfferedTilesOnly) {
  std::string out;
  ASSERT_EQ(Run({"--open", "--pause", "1", "127.0.0.1"}, out, {445}), 0);
  // web, web tls, ftp, ssh, sftp launched; smb closed; rdp, vnc not
  // offered; camera offered without --rtsp.
  EXPECT_NE(out.find("camera   -      true   -          player.desktop\n"
                     "         launch failed: skipped, no --rtsp URL\n"),
            std::string::npos)
      << out;
  // Six pauses for five launches: the camera, skipped for want of a URL, pauses as well, while
  // smb, rdp and vnc leave the loop before that step.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(tools.WaitSpawns(5));
  // The extra wait gives an unwanted sixth program time to be recorded, which WaitSpawns(5) alone
  // would miss.
  std::this_thread::sleep_for(100ms);
  auto spawns = tools.Spawns();
  // Detached programs may record themselves in any order, so the lists are compared sorted.
  std::sort(spawns.begin(), spawns.end());
  EXPECT_EQ(spawns, (std::vector<Argv>{{"nautilus", "ftp://alice@127.0.0.1"},
                                       {"nautilus", "sftp://alice@127.0.0.1"},
                                       {"x-terminal-emulator", "-e", "ssh", "alice@127.0.0.1"},
                                       {"xdg-open", "http://127.0.0.1"},
                                       {"xdg-open", "https://127.0.0.1"}}));
}

TEST_F(LaunchCheckTest, NoUserNoSshAndAnInjectedUserStartsNothing) {
  // The first round leaves no user at all, as SetUp also removed USERNAME. In the second the name
  // starts with a dash, which ssh would read as an option.
  for (const char* user : {"", "-oProxyCommand=x"}) {
    if (*user == 0) {
      ::unsetenv("USER");
    } else {
      ::setenv("USER", user, 1);
    }
    // Both rounds share one fixture, so the first round's calls must go before the second is
    // counted.
    tools.ClearCalls();
    pauses.clear();
    std::string out;
    ASSERT_EQ(Run({"--open", "--pause=0", "127.0.0.1", "--rtsp", "rtsp://127.0.0.1/live"}, out), 0);
    EXPECT_NE(out.find("ssh      22     false  open       terminal\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sftp     22     false  open       File manager\n"), std::string::npos) << out;
    // The five are web, web tls, smb, ftp and camera.
    ASSERT_TRUE(tools.WaitSpawns(5));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(tools.CallsOf("x-terminal-emulator").empty());
    // sftp also opens through nautilus here, so the scheme of each address shows whether it was
    // started.
    for (const auto& s : tools.CallsOf("nautilus")) EXPECT_TRUE(s.at(1).starts_with("ftp://") || s.at(1).starts_with("smb://"));
    EXPECT_EQ(tools.CallsOf("xdg-open").size(), 3u);  // web, web tls, camera
  }
}

}  // namespace
}  // namespace palvenor::uilaunch
