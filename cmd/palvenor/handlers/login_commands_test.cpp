#include "cmd/palvenor/handlers/login_commands.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/config/manager.h"

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/stores/app_state.h"

namespace palvenor::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Until a test starts a daemon, commands meet a failed connection, and several tests use that
// state first. Fields used by the daemon's methods are guarded by mu.
class LoginCommandsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  LoginCommandsTest() {
    InstallLoginCommands();
    // Runs each time a command asks for its environment, so every environment starts again at
    // FixedNow(), and changes a test makes to node_type take effect with the next command.
    parts.screen_env = [this] {
      auto env = MakeEnv();
      auto clock = std::make_shared<FakeClock>(screens::testing::FixedNow());
      env.clock = clock;
      // Moves the clock instead of waiting. The clock is shared between env.clock and this
      // function, so a polling loop sees its own sleeps as passed time and reaches its 10 s
      // deadline at once in real time.
      env.sleep = [clock, this](Duration d) {
        clock->Advance(d);
        ++sleeps;
      };
      env.build.node_type = node_type;
      return env;
    };
    // Each prompt is appended with a semicolon, so the string shows both which questions were
    // asked and in what order: "Username;Password;".
    parts.prompt_text = [this](std::string_view p) {
      prompts += std::string(p) + ";";
      return typed_user;
    };
    parts.prompt_pass = [this](std::string_view p) {
      prompts += std::string(p) + ";";
      return typed_pass;
    };
    // The command line's own configuration manager, on the fixture's root.
    parts.config = config::ConfigManager::Create({.role = config::ConfigManager::Role::Client});
  }

  // A daemon whose tunnel turns to the wanted state after `lag` polls.
  void StartTunnelDaemon() {
    StartDaemon({
        {"GetAppState",
         [this](const rpc::Map&, rpc::Map& reply) -> Status {
           std::lock_guard lock(mu);
           // Counts down on each poll. With lag 3 the first two polls after a command still give
           // the old state and the third gives the target. Zero means no change is pending.
           if (polls_left > 0 && --polls_left == 0) tunnel = target;
           stores::AppState s;
           s.Tunnel = tunnel;
           reply["AppState"] = rpc::Value::Of(s);
           return {};
         }},
        {"TunnelControl",
         [this](const rpc::Map& args, rpc::Map&) -> Status {
           std::lock_guard lock(mu);
           // Refused before anything is recorded, so commands, target and the countdown stay as
           // they were.
           if (refuse_control) return Fail("permission denied: run with sudo or join group palvenor");
           commands.push_back(*rpc::Find(args, "Command")->AsString());
           target = commands.back() == "start" ? "Running" : "Stopped";
           polls_left = lag;
           return {};
         }},
        {"TunnelAutoStart", [](const rpc::Map& args, rpc::Map& reply) -> Status {
           // Sends the requested value back, as the handler prints and stores the daemon's answer
           // and not its own argument.
           reply["AutoStart"] = *rpc::Find(args, "Value");
           return {};
         }},
        {"LoginCentral",
         [this](const rpc::Map& args, rpc::Map& reply) -> Status {
           std::lock_guard lock(mu);
           // Accepts any user and password, so a login that fails while this daemon runs was
           // turned down before the call.
           login_user = *rpc::Find(args, "Username")->AsString();
           ++logins;
           reply["Authenticated"] = true;
           reply["Username"] = login_user;
           reply["AuthToken"] = "tok";
           return {};
         }},
        {"Logout", Answer({})},
        {"RunAgentTask",
         [this](const rpc::Map& args, rpc::Map&) -> Status {
           std::lock_guard lock(mu);
           const rpc::Value* f = rpc::Find(args, "Filter");
           // Recorded as "task|filter" before the refusal below, for example "retest|web,nas", or
           // "sync|" when no filter was sent.
           task = *rpc::Find(args, "Task")->AsString() + "|" + (f ? *f->AsString() : "");
           // A retest needs a running tunnel here; a sync is accepted in any state.
           if (tunnel != "Running" && task.starts_with("retest")) return Fail("tunnel stopped");
           return {};
         }},
    });
  }
  static rpc::Method Answer(rpc::Map m) { return screens::testing::Answer(std::move(m)); }

  std::string node_type = "Client";
  std::string typed_user = "Bob", typed_pass = "pw", prompts;
  // Adds up over all commands of a test, so a test that checks it must know it starts from zero.
  std::atomic<int> sleeps{0};
  std::mutex mu;
  std::string tunnel = "Stopped", target = "Stopped", login_user, task;
  // polls_left is the countdown in progress; lag is the value each accepted tunnel command starts
  // it with.
  int polls_left = 0, lag = 3, logins = 0;
  bool refuse_control = false;
  std::vector<std::string> commands;
};

// Covers both words given, the password missing, and both missing, then a login with an empty
// password.
TEST_F(LoginCommandsTest, Login) {
  StartTunnelDaemon();
  ASSERT_TRUE(RouteCommand(parts, {"login", "Alice", "secret"}, true));
  EXPECT_EQ(Take(), "alice is authenticated\n");
  EXPECT_EQ(login_user, "alice");
  EXPECT_EQ(prompts, "");

  ASSERT_TRUE(RouteCommand(parts, {"login", "carol"}, true));  // password asked
  EXPECT_EQ(prompts, "Password;");
  prompts.clear();
  ASSERT_TRUE(RouteCommand(parts, {"login"}, true));  // both asked
  EXPECT_EQ(prompts, "Username;Password;");
  // Holds two lines because the output was not taken after the login of "carol". "Bob" comes from
  // the prompt and is lower-cased like a typed word.
  EXPECT_EQ(Take(), "carol is authenticated\nbob is authenticated\n");

  typed_pass = "";
  const int before = logins;
  auto failed = RouteCommand(parts, {"login", "dave"}, true);  // a failed login exits 1
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "login failed...");
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(logins, before);  // an empty password makes no call
}

// The dial error gets the "login: " prefix, which sets it apart from a refused login.
TEST_F(LoginCommandsTest, LoginWithoutDaemon) {
  auto r = RouteCommand(parts, {"login", "alice", "pw"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("login: dial unix ")) << r.error().text();
}

// Without a daemon the logout's error is returned and nothing is printed. With one, the single
// recorded "stop" shows that the logout command itself asks for the tunnel to be stopped.
TEST_F(LoginCommandsTest, LogoutStopsTheTunnelAlways) {
  auto r = RouteCommand(parts, {"logout"}, true);  // no daemon: its error once, then exit 1
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("dial unix ")) << r.error().text();
  EXPECT_EQ(Take(), "");
  StartTunnelDaemon();
  ASSERT_TRUE(RouteCommand(parts, {"logout"}, true));
  EXPECT_EQ(Take(), "Device is NOT authenticated\n");
  EXPECT_EQ(commands, std::vector<std::string>{"stop"});
}

TEST_F(LoginCommandsTest, TunnelsWords) {
  auto r = RouteCommand(parts, {"tunnels"}, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("the Palvenor agent is not responding"));
  models::Config cfg;
  cfg.AutoStart = true;
  // Written while no daemon runs, so the "Enabled" below can come from nowhere but the file.
  testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  ASSERT_TRUE(RouteCommand(parts, {"tunnels", "autostart"}, true));  // the file, not the daemon
  EXPECT_EQ(Take(), "Autostart: Enabled\n");

  StartTunnelDaemon();
  struct Case {
    std::string word;
    std::string command;
    std::string printed;
  } cases[] = {
      {"up", "start", "Starting tunnel...\nTunnel: Running\n"},
      {"down", "stop", "Stopping tunnel...\nTunnel: Stopped\n"},
      {"1", "start", "Starting tunnel...\nTunnel: Running\n"},
      {"START", "start", "Starting tunnel...\nTunnel: Running\n"},
  };
  // The rows depend on their order: the tunnel begins stopped, "up", "down" and "1" each change
  // it, and "START" then finds it running already.
  for (const auto& c : cases) {
    commands.clear();
    sleeps = 0;
    ASSERT_TRUE(RouteCommand(parts, {"tunnels", c.word}, true)) << c.word;
    EXPECT_EQ(Take(), c.printed) << c.word;
    EXPECT_EQ(commands, std::vector<std::string>{c.command});
    // With lag 3 the third poll sees the new state, which takes two sleeps.
    EXPECT_EQ(sleeps.load(), c.word == "START" ? 0 : lag - 1) << c.word;  // already running: no wait
  }
  // A tunnel that never comes up: 10 s of fake time, then the last state.
  {
    std::lock_guard lock(mu);
    // Far beyond the 41 polls that fit into 10 s, so the tunnel stays in its old state throughout.
    lag = 1000;
  }
  ASSERT_TRUE(RouteCommand(parts, {"tunnels", "off"}, true));
  EXPECT_EQ(Take(), "Stopping tunnel...\nTunnel: Running\n");
  // 40 sleeps of 250 ms make the 10 s. The counter was still zero from the "START" row, which did
  // not sleep.
  EXPECT_EQ(sleeps.load(), 40);

  ASSERT_TRUE(RouteCommand(parts, {"tunnels", "status"}, true));
  EXPECT_EQ(Take(), "Tunnel: Running\n");
  // A refused request is the command's error, with no wait for a change
  // that was never made.
  {
    std::lock_guard lock(mu);
    refuse_control = true;
  }
  // Clears the 40 sleeps of the timed-out stop, so that zero below speaks for the refused request
  // alone.
  sleeps = 0;
  r = RouteCommand(parts, {"tunnels", "stop"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "permission denied: run with sudo or join group palvenor");
  // The progress line is printed before the request goes out, so a refusal does not suppress it.
  EXPECT_EQ(Take(), "Stopping tunnel...\n");
  EXPECT_EQ(sleeps.load(), 0);
  {
    std::lock_guard lock(mu);
    refuse_control = false;
  }
  ASSERT_TRUE(RouteCommand(parts, {"tunnels", "autostart", "off"}, true));
  EXPECT_EQ(Take(), "Autostart: Disabled\n");
  // The command line's own record follows the daemon's answer.
  EXPECT_FALSE(parts.Config().GetConfigCopyClient().AutoStart);
  // Both kinds of copy are checked, as the handler must refresh them after changing the instance.
  EXPECT_FALSE(parts.Config().GetConfigCopy().AutoStart);
  ASSERT_TRUE(RouteCommand(parts, {"tunnels", "autostart", "on"}, true));
  EXPECT_EQ(Take(), "Autostart: Enabled\n");
  EXPECT_TRUE(parts.Config().GetConfigCopyClient().AutoStart);
  EXPECT_TRUE(parts.Config().GetConfigCopy().AutoStart);
  r = RouteCommand(parts, {"tunnels", "maybe"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'tunnels' requires: status, start/stop, or autostart [yes|no]");
  r = RouteCommand(parts, {"tunnels", "autostart", "perhaps"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'tunnels autostart' requires: yes/no or on/off");
}

TEST_F(LoginCommandsTest, SyncAndRetest) {
  int passes = 0;
  // Succeeds on the first pass and fails from the second on, which gives one working and one
  // failing fallback without a daemon.
  parts.sync_fallback = [&]() -> Status {
    ++passes;
    return passes == 1 ? Status{} : Fail("no configuration server");
  };
  ASSERT_TRUE(RouteCommand(parts, {"sync"}, true));  // no daemon: a pass here
  EXPECT_EQ(passes, 1);
  auto r = RouteCommand(parts, {"sync"}, true);  // both failed: exit 1
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("no configuration server"));

  StartTunnelDaemon();
  ASSERT_TRUE(RouteCommand(parts, {"sync"}, true));
  // Still 2: a daemon that accepts the task keeps the local pass from running.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(task, "sync|");
  r = RouteCommand(parts, {"retest"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "retest not started: tunnel stopped");
  // The refused retest above ran against the initial "Stopped" state; this lets the next one
  // through.
  tunnel = "Running";
  ASSERT_TRUE(RouteCommand(parts, {"retest", "web", "nas"}, true));
  EXPECT_EQ(task, "retest|web,nas");
  // The first Take() of the test, so it also shows that the syncs and the refused retest printed
  // nothing.
  EXPECT_EQ(Take(), "Resetting backoff for peers matching 'web,nas' and triggering retest...\n"
                    "Connection retest initiated\n");
}

TEST_F(LoginCommandsTest, Scan) {
  // node_type is still "Client" here, and the command is refused for that reason alone.
  auto r = RouteCommand(parts, {"scan"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this command is not supported on this version");
  // No agent serves the scanner's methods: the Kestrova build says so
  // without asking (a stand-in that answered them is not called).
  node_type = "Kestrova";
  std::atomic<int> asked{0};
  auto count = [&asked](const rpc::Map&, rpc::Map&) -> Status {
    ++asked;
    return {};
  };
  // All three scan methods are served, so a count of zero means that no call was sent, not that
  // the daemon did not know the method.
  StartDaemon({{"GetScanConfig", count}, {"SetScanMode", count}, {"ScannerControl", count}});
  const std::string unserved = "this agent does not serve the Kestrova edition's settings";
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"scan"}, "getting scan config: " + unserved},
      {{"scan", "Hourly"}, "setting scan mode: " + unserved},
      {{"scan", "now"}, unserved},
  };
  for (const auto& c : cases) {
    // The first two errors carry a prefix naming the step; "now" passes the call's error through
    // unchanged.
    r = RouteCommand(parts, c.words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(Take(), "");
  // An unknown word is rejected by the handler's own parser, so the list of modes appears instead
  // of the client's refusal.
  r = RouteCommand(parts, {"scan", "sometimes"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("invalid scan command: sometimes\nAvailable modes:\n"));
}

}  // namespace
}  // namespace palvenor::handlers
