#include "cmd/palvenor-ui/launch/launchers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cmd/palvenor-ui/launch/chosen_apps.h"
#include "cmd/palvenor-ui/launch/stand_in_tools_test.h"
#include "intern/logging/logging.h"

namespace palvenor::uilaunch {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

class LaunchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.Add("xdg-open");
    tools.Add("xdg-mime", "", 1);
    tools.AddGio({});
    logging::UpdateSettings("trace", {"ui"});
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    logging::SetSink(nullptr);
    logging::UpdateSettings("info", {});
    SetRememberCameraPassword(nullptr);
  }
  std::string Log() {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& l : log) all += l + "\n";
    return all;
  }
  // The one program started, after the call returned.
  Argv OnlySpawn() {
    EXPECT_TRUE(tools.WaitSpawns(1));
    auto s = tools.Spawns();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? Argv{} : s[0];
  }
  FilePicker Picks(std::string path) {
    return [path](const std::string&, const std::string&) -> Result<std::string> { return path; };
  }

  testing::StandInTools tools;
  std::mutex mu;
  std::vector<std::string> log;
};

TEST(LaunchURLs, Builders) {
  EXPECT_EQ(SchemeURL("sftp", "u", "h", 2222, 22), "sftp://u@h:2222");
  EXPECT_EQ(SchemeURL("sftp", "u", "h", 22, 22), "sftp://u@h");
  EXPECT_EQ(SchemeURL("ftp", "", "h", 2121, 21), "ftp://h:2121");
  EXPECT_EQ(SchemeURL("ftp", "a b@c", "h", 21, 21), "ftp://a%20b%40c@h");
  EXPECT_EQ(RTSPURL("cam", 554, "/live", "", "pw"), "rtsp://cam/live");
  EXPECT_EQ(RTSPURL("cam", 8554, "/live", "admin", ""), "rtsp://admin:@cam:8554/live");
  EXPECT_EQ(RTSPURL("cam", 554, "/s?x=1", "admin", "p@ss:w/rd"), "rtsp://admin:p%40ss%3Aw%2Frd@cam/s?x=1");
  EXPECT_EQ(ServiceURL(80, "http", "h"), "http://h");
  EXPECT_EQ(ServiceURL(443, "https", "h"), "https://h");
  EXPECT_EQ(ServiceURL(443, "http", "h"), "http://h:443");
  EXPECT_EQ(ServiceURL(22, "ssh", "h"), "");
}

TEST(LaunchURLs, Redaction) {
  const std::string url = "rtsp://admin:s%20cr@t@cam/live";
  struct Case {
    std::string error, password, want;
  } cases[] = {
      {"cannot open " + url, "s cr@t", "cannot open rtsp://admin:xxxxx@cam/live"},
      {"bad password s%20cr@t", "s cr@t", "bad password xxxxx"},
      {"bad password s+cr%40t", "s cr@t", "bad password xxxxx"},
      {"bad password s cr@t", "s cr@t", "bad password xxxxx"},
      {"plain failure", "", "plain failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(Error(c.error), url, c.password).text(), c.want) << c.error;
}

TEST_F(LaunchersTest, ServicesOpenTheirURLs) {
  tools.Add("nautilus");
  struct Case {
    int64_t port;
    std::string proto;
    Argv want;
  } cases[] = {
      {8443, "https", {"xdg-open", "https://h:8443"}},
      {443, "https", {"xdg-open", "https://h"}},
      {80, "http", {"xdg-open", "http://h"}},
      // No registered handler for smb or ftp: the file manager, port dropped.
      {4455, "smb", {"nautilus", "smb://h"}},
      {2121, "ftp", {"nautilus", "ftp://h"}},
  };
  for (const auto& c : cases) {
    tools.ClearCalls();
    ASSERT_TRUE(LaunchService("h", c.port, c.proto)) << c.proto;
    EXPECT_EQ(OnlySpawn(), c.want) << c.proto << " " << c.port;
  }
  auto ssh = LaunchService("h", 22, "ssh");
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().text(), "no native handler for ssh on port 22");
}

TEST_F(LaunchersTest, RegisteredHandlersForSmbVncRdp) {
  tools.AddGio({{"smb", "files.desktop"}, {"vnc", "vnc.desktop"}, {"rdp", "rdp.desktop"}});
  struct Case {
    int64_t port;
    std::string proto;
    std::string url;
  } cases[] = {{445, "smb", "smb://h"}, {5901, "vnc", "vnc://h:5901"}, {5900, "vnc", "vnc://h"},
               {3390, "rdp", "rdp://h"}};
  for (const auto& c : cases) {
    tools.ClearCalls();
    ASSERT_TRUE(LaunchService("h", c.port, c.proto)) << c.proto;
    EXPECT_EQ(OnlySpawn(), (Argv{"xdg-open", c.url}));
  }
}

TEST_F(LaunchersTest, SshInATerminal) {
  tools.Add("x-terminal-emulator");
  ASSERT_TRUE(LaunchSSH("h", "u", 22));
  EXPECT_EQ(OnlySpawn(), (Argv{"x-terminal-emulator", "-e", "ssh", "u@h"}));
  tools.ClearCalls();
  ASSERT_TRUE(LaunchSSH("h", "u", 2200));
  EXPECT_EQ(OnlySpawn(), (Argv{"x-terminal-emulator", "-e", "ssh", "-p", "2200", "u@h"}));

  // TERMINAL is one program name, first in line.
  tools.ClearCalls();
  const std::string term = tools.Add(tools.path("my term"));
  ::setenv("TERMINAL", term.c_str(), 1);
  ASSERT_TRUE(LaunchSSH("h", "u", 22));
  EXPECT_EQ(OnlySpawn(), (Argv{"my term", "-e", "ssh", "u@h"}));

  // gnome-terminal takes "--" as its separator.
  ::setenv("TERMINAL", "no-such-terminal", 1);
  std::filesystem::remove(tools.bin() + "/x-terminal-emulator");
  tools.Add("gnome-terminal");
  tools.ClearCalls();
  ASSERT_TRUE(LaunchSSH("h", "u", 22));
  EXPECT_EQ(OnlySpawn(), (Argv{"gnome-terminal", "--", "ssh", "u@h"}));

  std::filesystem::remove(tools.bin() + "/gnome-terminal");
  auto none = LaunchSSH("h", "u", 22);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "exec: \"xterm\": executable file not found in $PATH");
}

TEST_F(LaunchersTest, InjectionAttemptsStartNothing) {
  tools.Add("x-terminal-emulator");
  tools.Add("nautilus");
  struct Case {
    std::string host, user;
    int64_t port;
    std::string want;
  } cases[] = {
      {"-a", "u", 22, "invalid host \"-a\""},
      {"a;b", "u", 22, "invalid host \"a;b\""},
      {"$(x)", "u", 22, "invalid host \"$(x)\""},
      {"a b", "u", 22, "invalid host \"a b\""},
      {"h\nx", "u", 22, "invalid host \"h\\nx\""},
      {"h", "-oX", 22, "invalid user \"-oX\""},
      {"h", "-oProxyCommand=x", 22, "invalid user \"-oProxyCommand=x\""},
      {"h", "a b", 22, "invalid user \"a b\""},
      {"h", "", 22, "invalid user \"\""},
      {"h", "u", 0, "invalid port 0"},
      {"h", "u", 70000, "invalid port 70000"},
  };
  for (const auto& c : cases) {
    for (auto fn : {&LaunchSSH, &LaunchSFTP, &LaunchFTP}) {
      auto st = fn(c.host, c.user, c.port);
      ASSERT_FALSE(st) << c.host << " " << c.user;
      EXPECT_EQ(st.error().text(), c.want);
    }
    auto svc = LaunchService(c.host, c.port, "https");
    if (c.want.starts_with("invalid user")) {
      EXPECT_TRUE(svc);  // LaunchService takes no user
    } else {
      ASSERT_FALSE(svc);
      EXPECT_EQ(svc.error().text(), c.want);
    }
    auto rtsp = LaunchRTSP(c.host, c.port == 22 ? 554 : c.port, "/live", c.user, "pw");
    ASSERT_FALSE(rtsp);
    if (c.user.empty() && c.want.starts_with("invalid user")) {
      // The user is optional for a stream; there is just no player here.
      EXPECT_EQ(rtsp.error().text(), "no application is registered for rtsp://");
    } else {
      EXPECT_EQ(rtsp.error().text(), c.want);
    }
  }
  // Only the LaunchService calls with a good host and port started anything.
  std::this_thread::sleep_for(200ms);
  for (const auto& s : tools.Spawns()) EXPECT_EQ(s.at(0), "xdg-open") << s.at(1);
  EXPECT_TRUE(tools.CallsOf("x-terminal-emulator").empty());
  EXPECT_TRUE(tools.CallsOf("nautilus").empty());

  auto path = LaunchRTSP("cam", 554, "/a;b", "", "");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "invalid stream path \"/a;b\"");
}

TEST_F(LaunchersTest, SftpAndFtpOpenInTheFileManager) {
  tools.Add("nautilus");
  ASSERT_TRUE(LaunchSFTP("h", "u", 2222));
  EXPECT_EQ(OnlySpawn(), (Argv{"nautilus", "sftp://u@h:2222"}));
  tools.ClearCalls();
  // A registered ftp handler is never used; a chosen ftp app is.
  tools.AddGio({{"ftp", "ftpclient.desktop"}});
  ASSERT_TRUE(LaunchFTP("h", "u", 21));
  EXPECT_EQ(OnlySpawn(), (Argv{"nautilus", "ftp://u@h"}));
  tools.ClearCalls();
  const std::string client = tools.Add(tools.path("ftpclient"));
  ASSERT_TRUE(ChooseApp("ftp", Picks(client)));
  ASSERT_TRUE(LaunchFTP("h", "u", 2121));
  EXPECT_EQ(OnlySpawn(), (Argv{"ftpclient", "ftp://u@h:2121"}));
}

TEST_F(LaunchersTest, DesktopDefaultFileManagerFirst) {
  tools.Add("xdg-mime", "fm.desktop\n");
  tools.Add("myfm");
  tools.Add("nautilus");
  std::filesystem::create_directories(tools.home() + "/.local/share/applications");
  testutil::WriteFile(tools.home() + "/.local/share/applications/fm.desktop", "Name=FM\nExec=myfm %U\n");
  ASSERT_TRUE(OpenInFileManager("smb://h"));
  EXPECT_EQ(OnlySpawn(), (Argv{"myfm", "smb://h"}));
  std::filesystem::remove(tools.bin() + "/nautilus");
  std::filesystem::remove(tools.bin() + "/myfm");
  auto none = OpenInFileManager("smb://h");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no file manager found to open smb://h");
}

TEST_F(LaunchersTest, RtspPasswordNeverLogged) {
  std::vector<std::pair<std::string, std::string>> remembered;
  SetRememberCameraPassword([&](const std::string& h, const std::string& p) { remembered.emplace_back(h, p); });
  // No rtsp handler: the failure carries no password and is logged.
  auto fail = LaunchRTSP("cam", 8554, "/live", "admin", "Secr3t!");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "no application is registered for rtsp://");
  // With a chosen player the player gets the URL with the password.
  const std::string player = tools.Add(tools.path("player"));
  ASSERT_TRUE(ChooseApp("rtsp", Picks(player)));
  ASSERT_TRUE(LaunchRTSP("cam", 554, "/live", "admin", "Secr3t!"));
  EXPECT_EQ(OnlySpawn(), (Argv{"player", "rtsp://admin:Secr3t%21@cam/live"}));
  ASSERT_TRUE(LaunchRTSP("cam", 554, "/live", "", ""));
  EXPECT_EQ(remembered, (std::vector<std::pair<std::string, std::string>>{
                            {"cam", "Secr3t!"}, {"cam", "Secr3t!"}, {"cam", ""}}));
  const std::string log_text = Log();
  EXPECT_NE(log_text.find("LaunchRTSP rtsp://cam:8554/live: no application is registered"), std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("LaunchRTSP rtsp://admin@cam:554/live"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("Secr3t"), std::string::npos) << log_text;
}

TEST_F(LaunchersTest, Availability) {
  EXPECT_FALSE(RTSPAvailable());
  EXPECT_FALSE(VNCAvailable());
  EXPECT_FALSE(RDPAvailable());
  EXPECT_TRUE(SFTPAvailable());
  tools.AddGio({{"rtsp", "p.desktop"}, {"vnc", "v.desktop"}, {"rdp", "r.desktop"}});
  EXPECT_TRUE(RTSPAvailable());
  EXPECT_TRUE(VNCAvailable());
  EXPECT_TRUE(RDPAvailable());
  EXPECT_NE(Log().find("RDPAvailable: true"), std::string::npos);
}

// A listening loopback port, and a port that was free a moment ago.
struct LoopbackPorts {
  int fd = -1;
  int open_port = 0, closed_port = 0;
  LoopbackPorts() {
    auto bind_any = [](int s) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      return ntohs(a.sin_port);
    };
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    open_port = bind_any(fd);
    ::listen(fd, SOMAXCONN);
    int tmp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    closed_port = bind_any(tmp);
    ::close(tmp);
  }
  ~LoopbackPorts() { ::close(fd); }
};

TEST(OpenPortsTest, ProbesLoopback) {
  LoopbackPorts p;
  auto open = OpenPorts("127.0.0.1", {p.closed_port, 0, 70000, p.open_port});
  EXPECT_EQ(open, (std::vector<int64_t>{p.open_port}));
  EXPECT_TRUE(OpenPorts("127.0.0.1", std::vector<int64_t>(65, p.open_port)).empty());
  EXPECT_EQ(OpenPorts("127.0.0.1", std::vector<int64_t>(64, p.open_port)).size(), 64u);
  EXPECT_TRUE(OpenPorts("a:b", {p.open_port}).empty());
}

}  // namespace
}  // namespace palvenor::uilaunch
