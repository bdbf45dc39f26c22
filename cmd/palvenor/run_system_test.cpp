// `palvenor run` as a real process inside a throw-away namespace: it serves
// its socket, stops on SIGTERM with exit status 0 after the ordered
// teardown, `run exit` ends by itself after its first pass, and the RPC
// method "TestExit" ends it with status 0 without any teardown.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

extern char** environ;

namespace palvenor {
namespace {

using namespace std::chrono_literals;

// A default route into a black hole: the daemon sees a network at once, and
// its internet check fails fast instead of waiting for time-outs.
void BlackholeDefaultRoute() {
  system::ProcessRunner runner;
  auto r = runner.Run({.argv = {"ip", "route", "add", "blackhole", "default"}});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text());
}

pid_t Spawn(const std::vector<std::string>& words, const std::string& root) {
  std::vector<std::string> store = {PALVENOR_EXE};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string env_root = "PALVENOR_ROOT=" + root;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env_root.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, PALVENOR_EXE, nullptr, nullptr, argv.data(), envp.data());
  return pid;
}

// Waits up to 10 s for the daemon to serve its socket at path.
void WaitForSocket(const std::string& path) {
  for (int i = 0; i < 500 && !testutil::Exists(path); ++i) std::this_thread::sleep_for(20ms);
}

int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(RunSystemTest, SigtermStopsTheForegroundDaemon) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    std::string socket = root.path() + "/tmp/palvenor-agent.sock";
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    pid_t pid = Spawn({"run"}, root.path());
    ASSERT_GT(pid, 0);
    WaitForSocket(socket);
    ASSERT_TRUE(testutil::Exists(socket)) << "the daemon never served its socket";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30s), 0);
    EXPECT_FALSE(testutil::Exists(socket));
    std::string log = testutil::ReadFile(root.path() + "/var/log/palvenor/palvenor.log");
    EXPECT_NE(log.find("[I] startup - Service ready"), std::string::npos) << log;
    EXPECT_NE(log.find("[I] startup - Palvenor Agent stopped"), std::string::npos) << log;
    // One SIGTERM, one line.
    const std::string shutting = "[I] startup - Shutting down gracefully";
    EXPECT_NE(log.find(shutting), std::string::npos) << log;
    EXPECT_EQ(log.find(shutting), log.rfind(shutting)) << log;
  });
}

// A config.json that is no JSON object is moved aside and the agent starts
// logged out from a new record: its log file says so, with where the old
// file went, although the file log opens only after the file was read.
TEST(RunSystemTest, CorruptConfigIsExplainedInTheLogFile) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    ::mkdir((root.path() + "/etc").c_str(), 0755);
    ::mkdir((root.path() + "/etc/palvenor").c_str(), 0755);
    const std::string config = root.path() + "/etc/palvenor/config.json";
    testutil::WriteFile(config, "{\"GUID\": \"a1\", \"AuthToken\": ");
    std::string socket = root.path() + "/tmp/palvenor-agent.sock";
    pid_t pid = Spawn({"run"}, root.path());
    ASSERT_GT(pid, 0);
    WaitForSocket(socket);
    ASSERT_TRUE(testutil::Exists(socket)) << "the daemon never served its socket";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 30s), 0);

    std::string moved;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() + "/etc/palvenor")) {
      if (entry.path().filename().string().starts_with("config.json.corrupt-")) moved = entry.path().string();
    }
    ASSERT_FALSE(moved.empty()) << "the corrupt file was not moved aside";
    EXPECT_EQ(testutil::ReadFile(moved), "{\"GUID\": \"a1\", \"AuthToken\": ");
    const std::string log = testutil::ReadFile(root.path() + "/var/log/palvenor/palvenor.log");
    EXPECT_NE(log.find("[E] daemon - " + config + " is corrupt (not a JSON object); moved it to " + moved),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the node is logged out because its configuration was unreadable; the old file is " + moved),
              std::string::npos)
        << log;
    // Once, although the line also reached standard error before the file
    // log was open.
    const std::string line = "is corrupt (not a JSON object)";
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  });
}

// `sync` with no daemon to ask runs one pass in its own process, on an agent
// it builds for it: here the pass stops at its internet check, and the word
// fails with both answers.
TEST(RunSystemTest, SyncWithoutADaemonRunsAPassHere) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    ::mkdir((root.path() + "/etc").c_str(), 0755);  // as every host has
    system::ProcessRunner runner;
    auto r = runner.Run({.argv = {PALVENOR_EXE, "sync"},
                         .timeout = std::chrono::seconds(60),
                         .extra_env = {"PALVENOR_ROOT=" + root.path()}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_TRUE(r->err.starts_with("Error: sync failed: the agent did not answer (dial unix " + root.path() +
                                   "/tmp/palvenor-agent.sock"))
        << r->err;
    EXPECT_NE(r->err.find("), and a pass run here failed: sync - no Internet - waiting\n"), std::string::npos)
        << r->err;
  });
}

TEST(RunSystemTest, RunExitEndsAfterTheFirstPass) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    pid_t pid = Spawn({"run", "EXIT"}, root.path());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 60s), 0);
    EXPECT_FALSE(testutil::Exists(root.path() + "/tmp/palvenor-agent.sock"));
  });
}

TEST(RunSystemTest, TestExitEndsTheDaemonWithStatusZero) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    ASSERT_TRUE(rpctypes::RegisterTypes());
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    std::string socket = root.path() + "/tmp/palvenor-agent.sock";
    pid_t pid = Spawn({"run"}, root.path());
    ASSERT_GT(pid, 0);
    WaitForSocket(socket);
    ASSERT_TRUE(testutil::Exists(socket)) << "the daemon never served its socket";
    rpcclient::ClientOptions o;
    o.agent_socket = socket;
    o.caller_is_root = true;
    rpcclient::RPCClient client(o);
    auto r = client.ElevateCallAgentWithTimeout("Daemon.TestExit", {}, 40s);
    ASSERT_TRUE(r) << r.text();
    EXPECT_EQ(r.reply.at("Message"), rpc::Value("Waiting for sync to complete"));
    EXPECT_TRUE(r.reply.contains("Status") || r.reply.contains("Warning"));
    EXPECT_EQ(WaitExit(pid, 30s), 0);
    // No shutdown step ran: the socket file is left for the next start.
    EXPECT_TRUE(testutil::Exists(socket));
    std::string log = testutil::ReadFile(root.path() + "/var/log/palvenor/palvenor.log");
    EXPECT_NE(log.find("TestExit: Exiting daemon (WireGuard tunnels left intact)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Palvenor Agent stopped"), std::string::npos) << log;
  });
}

// `palvenor exit` asks the service manager first: a stand-in systemctl on
// PATH and a unit file under the test root make the service read as
// running, so the command goes on to the foreground daemon.
TEST(RunSystemTest, ExitCommandEndsTheDaemon) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    const std::string socket = root.path() + "/tmp/palvenor-agent.sock";
    const std::string bin = root.path() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    testutil::WriteFile(bin + "/systemctl", "#!/bin/sh\n[ \"$1\" = is-active ] && echo active\nexit 0\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    ::mkdir((root.path() + "/etc").c_str(), 0755);
    ::mkdir((root.path() + "/etc/systemd").c_str(), 0755);
    ::mkdir((root.path() + "/etc/systemd/system").c_str(), 0755);
    testutil::WriteFile(root.path() + "/etc/systemd/system/palvenor.service", "[Unit]\n");

    pid_t pid = Spawn({"run"}, root.path());
    ASSERT_GT(pid, 0);
    WaitForSocket(socket);
    ASSERT_TRUE(testutil::Exists(socket)) << "the daemon never served its socket";
    const char* path = std::getenv("PATH");
    system::ProcessRunner runner;
    auto r = runner.Run({.argv = {PALVENOR_EXE, "exit"},
                         .timeout = 60s,
                         .extra_env = {"PALVENOR_ROOT=" + root.path(), "PATH=" + bin + ":" + (path ? path : "")}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_TRUE(r->out.starts_with("Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n"
                                   "Waiting for sync to complete\n"))
        << r->out;
    EXPECT_EQ(WaitExit(pid, 30s), 0);
    EXPECT_TRUE(testutil::Exists(socket));  // no teardown ran
  });
}

TEST(RunSystemTest, SecondDaemonIsRefused) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    BlackholeDefaultRoute();
    testutil::TempDir root;
    ::mkdir((root.path() + "/tmp").c_str(), 01777);
    std::string socket = root.path() + "/tmp/palvenor-agent.sock";
    pid_t first = Spawn({"run"}, root.path());
    WaitForSocket(socket);
    ASSERT_TRUE(testutil::Exists(socket));
    system::ProcessRunner runner;
    auto second = runner.Run({.argv = {PALVENOR_EXE, "run"}, .timeout = 30s, .extra_env = {"PALVENOR_ROOT=" + root.path()}});
    ASSERT_TRUE(second);
    EXPECT_NE(second->err.find("another Palvenor agent is already running (port 51820 in use) - stop it with "
                               "'palvenor agent stop'"),
              std::string::npos)
        << second->err;
    EXPECT_TRUE(testutil::Exists(socket));  // the first one still serves
    ::kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first, 30s), 0);
  });
}

}  // namespace
}  // namespace palvenor
