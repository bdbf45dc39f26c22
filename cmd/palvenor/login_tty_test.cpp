// `palvenor login` on a real terminal (tmux): the password is not echoed,
// Ctrl-C at the prompt gives the terminal back with echo on, an empty
// password calls nobody; and a password piped in logs in.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/palvenor/screens/canned_daemon.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor {
namespace {

using namespace std::chrono_literals;

class LoginTtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!system::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::create_directories(dir.path() + "/etc");
    std::filesystem::create_directories(dir.path() + "/tmp");
    sock = dir.file("tmux.sock");
    ASSERT_EQ(Tmux({"new-session", "-d", "-x", "160", "-y", "30", "env", "PALVENOR_ROOT=" + dir.path(), "PS1=$ ",
                    "sh", "-i"}),
              0);
  }
  void TearDown() override {
    if (!sock.empty()) (void)Tmux({"kill-server"});
  }
  int Tmux(std::vector<std::string> args, std::string* out = nullptr) {
    std::vector<std::string> argv = {"tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runner.Run({.argv = argv, .timeout = 10s});
    if (!r) return -1;
    if (out != nullptr) *out = r->out;
    return r->exit_code;
  }
  std::string Screen() {
    std::string out;
    (void)Tmux({"capture-pane", "-p"}, &out);
    return out;
  }
  bool WaitFor(const std::string& text) {
    return testutil::WaitUntil([&] { return Screen().find(text) != std::string::npos; }, 20s);
  }
  void Type(const std::string& keys, bool enter) {
    std::vector<std::string> args = {"send-keys", "-l", keys};
    ASSERT_EQ(Tmux(args), 0);
    if (enter) ASSERT_EQ(Tmux({"send-keys", "Enter"}), 0);
  }

  testutil::TempDir dir;
  system::ProcessRunner runner;
  std::string sock;
};

TEST_F(LoginTtyTest, PasswordIsHiddenAndCtrlCRestoresEcho) {
  Type(std::string(PALVENOR_EXE) + " login alice", true);
  ASSERT_TRUE(WaitFor("Password:")) << Screen();
  std::this_thread::sleep_for(300ms);  // the prompt is written just before echo goes off
  Type("hunter2", false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Screen().find("hunter2"), std::string::npos) << Screen();
  ASSERT_EQ(Tmux({"send-keys", "C-c"}), 0);
  Type("stty -a | tr ' ' '\\n' | grep -x -- '-*echo' > " + dir.file("echo"), true);
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ReadFile(dir.file("echo")).size() > 0; }, 20s)) << Screen();
  EXPECT_EQ(testutil::ReadFile(dir.file("echo")), "echo\n");

  // An empty password: no call (no daemon runs here, and no dial error).
  // A fresh screen, so the prompt waited for is the new one.
  Type("clear", true);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Screen().find("Password:") == std::string::npos; }, 20s));
  Type(std::string(PALVENOR_EXE) + " login alice", true);
  ASSERT_TRUE(WaitFor("Password:")) << Screen();
  std::this_thread::sleep_for(300ms);  // the prompt is written just before echo goes off
  ASSERT_EQ(Tmux({"send-keys", "Enter"}), 0);
  ASSERT_TRUE(WaitFor("login failed...")) << Screen();
  EXPECT_EQ(Screen().find("dial unix"), std::string::npos) << Screen();
}

TEST_F(LoginTtyTest, PipedPasswordLogsIn) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "the client talks only to a daemon socket served by root";
  ASSERT_TRUE(rpctypes::RegisterTypes());
  std::string got;
  std::mutex mu;
  screens::testing::CannedDaemon daemon(
      dir.path() + "/tmp/palvenor-agent.sock",
      {{"LoginCentral", [&](const rpc::Map& args, rpc::Map& reply) -> Status {
          std::lock_guard lock(mu);
          got = *rpc::Find(args, "Username")->AsString() + ":" + *rpc::Find(args, "Password")->AsString();
          reply["Authenticated"] = true;
          reply["AuthToken"] = "tok";
          return {};
        }}});
  ASSERT_TRUE(daemon.ok());
  auto r = runner.Run({.argv = {"sh", "-c", "printf 's3cret\\n' | \"$0\" login Alice", PALVENOR_EXE},
                       .timeout = 30s,
                       .extra_env = {"PALVENOR_ROOT=" + dir.path()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_EQ(r->out, "Password:\nalice is authenticated\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(got, "alice:s3cret");
}

}  // namespace
}  // namespace palvenor
