/*
 * Drives the service commands through RouteCommand and checks what each one prints, the error it
 * returns and the ordered actions it asks of the service manager. The fixture's parts replace the
 * service manager with a small state machine over `state`, while daemon calls go to a daemon that
 * a test starts with StartDaemon, giving one handler per method. Recorded actions and printed text
 * both pile up, so a test that runs several commands clears `actions` and drains the output with
 * Take() between them.
 */
#include "cmd/palvenor/handlers/service_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"

namespace palvenor::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A service manager that keeps a state and records every action asked of
// the service control operation.
class ServiceCommandsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // Handlers are reached through the command table, so both install calls have to run before a
  // test routes its first command.
  ServiceCommandsTest() {
    InstallScreenCommands();
    InstallServiceCommands();
    // The recording service control stands in for systemd.
    parts.host_runs_systemd = [] { return true; };
    parts.screen_env = [this] { return MakeEnv(); };
    // The action is recorded before the refusal check, so a refused action still shows up in
    // `actions` while `state` stays as it was.
    parts.service_control = [this](const std::vector<std::string>& args) -> Result<std::string> {
      const std::string a = args.at(0);
      actions.push_back(a);
      if (fail_action == a) return Fail("unit refused");
      // Only an installed unit can start: "start" on Unknown succeeds but answers "Unknown",
      // whereas "install" followed by "start" goes Unknown, Stopped, Running. Installing over an
      // existing unit changes nothing, and "stop" matters only while Running.
      if (a == "install" && state == "Unknown") state = "Stopped";
      if (a == "uninstall") state = "Unknown";
      if ((a == "start" || a == "restart") && state != "Unknown" && !start_fails) state = "Running";
      if (a == "stop" && state == "Running") state = "Stopped";
      return state;
    };
    // Recorded in the same list as the service actions, so that a test can check where the
    // directory setup falls among them.
    parts.setup_config_dir = [this] { actions.push_back("setup-config-dir"); };
  }
  Status Run(std::vector<std::string> words) { return RouteCommand(parts, words, true); }

  std::string state = "Unknown";
  // The one action to refuse. It stays in force for later commands until the test assigns another.
  std::string fail_action;
  bool start_fails = false;
  std::vector<std::string> actions;
};

// Each case sets the service state, runs one command line and compares output, error and actions.
// The same word can end differently by state: `agent off` is an error on Stopped, but on Unknown
// it still sends "stop" and prints the Unknown label that comes back.
TEST_F(ServiceCommandsTest, AgentWords) {
  struct Case {
    std::string state;
    std::vector<std::string> words;
    std::string out;
    std::string error;
    std::vector<std::string> actions;  // after "status"
  };
  // The rows also pin the word handling: `STATUS` and `Restart` match in any letter case, and the
  // `start` forwarder ignores the extra words `now please`.
  const std::vector<Case> cases = {
      {"Unknown", {"agent"}, "Agent: Not Installed\n", "", {}},
      {"Running", {"agent", "STATUS"}, "Agent: Running\n", "", {}},
      {"Stopped", {"agent", "on"}, "Starting agent...\nAgent: Running\n", "", {"start"}},
      {"Running", {"agent", "yes"}, "", "agent is already running", {}},
      {"Stopped", {"agent", "off"}, "", "agent is not running", {}},
      {"Unknown", {"agent", "off"}, "Stopping agent...\nAgent: Unknown\n", "", {"stop"}},
      {"Running", {"agent", "Restart"}, "Restarting agent...\nAgent: Running\n", "", {"restart"}},
      {"Running", {"agent", "maybe"}, "", "'agent' requires: on/off, start/stop, restart, or status", {}},
      {"Stopped", {"start", "now", "please"}, "Starting agent...\nAgent: Running\n", "", {"start"}},
      {"Running", {"stop"}, "Stopping agent...\nAgent: Stopped\n", "", {"stop"}},
      {"Stopped", {"restart"}, "Restarting agent...\nAgent: Running\n", "", {"restart"}},
      {"Stopped", {"agent", "test-exit"}, "", "agent is not running", {}},
      {"Unknown", {"exit"}, "", "agent is not running", {}},
  };
  for (const auto& c : cases) {
    state = c.state;
    actions.clear();
    auto r = Run(c.words);
    std::string label = ::testing::PrintToString(c.words) + " on " + c.state;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << r.error().text();
    } else {
      // Must end the test on failure, because the next line reads the error, which a successful
      // result does not hold.
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().text(), c.error) << label;
    }
    EXPECT_EQ(Take(), c.out) << label;
    // The status is asked first in every row, even for `agent maybe`, so an unknown word is
    // refused only after the service manager has been queried once.
    std::vector<std::string> want = {"status"};
    want.insert(want.end(), c.actions.begin(), c.actions.end());
    EXPECT_EQ(actions, want) << label;
  }

  // A refusal by the service manager reaches the user with the attempted action put in front of
  // its text.
  state = "Running";
  fail_action = "restart";
  auto r = Run({"agent", "restart"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trouble restarting service: unit refused");
}

// The starting state picks the path. Unknown gives a first installation, the only path here that
// sets up the configuration directory; Running or Stopped gives a reinstallation, which removes
// the unit before installing it again.
TEST_F(ServiceCommandsTest, InstallAndReinstallOrder) {
  ASSERT_TRUE(Run({"install"}));
  EXPECT_THAT(actions, ElementsAre("status", "setup-config-dir", "install", "start"));
  EXPECT_EQ(Take(), "Installing Palvenor Agent...\nPalvenor daemon status is Running\nInstallation complete.\n");

  // The first installation left the state at Running, so this second run has to stop the service
  // before it uninstalls it.
  actions.clear();
  ASSERT_TRUE(Run({"install"}));
  EXPECT_THAT(actions, ElementsAre("status", "stop", "uninstall", "install", "start"));
  EXPECT_EQ(Take(),
            "Reinstalling Palvenor Agent...\nPalvenor Agent reinstalled successfully.\nPalvenor daemon status is "
            "Running\n");

  // A stopped service needs no "stop", so the reinstallation begins directly with "uninstall".
  actions.clear();
  state = "Stopped";
  ASSERT_TRUE(Run({"install"}));
  EXPECT_THAT(actions, ElementsAre("status", "uninstall", "install", "start"));
  Take();

  // The service manager refused: the lines say so and the command fails.
  state = "Unknown";
  // The refused installation leaves the state at Unknown. The error names that final status and
  // not the refusal text "unit refused".
  fail_action = "install";
  auto refused = Run({"install"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the service is not running (status Unknown)");
  // No "Installation complete." before the failure.
  EXPECT_EQ(Take(), "Installing Palvenor Agent...\nPalvenor daemon status is Unknown\n");

  // From Running the reinstallation gets through stop, uninstall and install, and fails at its
  // last step, which has its own error text.
  fail_action = "start";
  state = "Running";
  auto start = Run({"install"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "trouble starting service after reinstall: unit refused");
}

TEST_F(ServiceCommandsTest, Uninstall) {
  // No daemon answers the tunnel stop; that is not an error.
  ASSERT_TRUE(Run({"uninstall"}));
  // The status is read once before the stop step and again before the removal step. Both answers
  // are Unknown here, so neither "stop" nor "uninstall" is sent.
  EXPECT_THAT(actions, ElementsAre("status", "status"));
  EXPECT_EQ(Take(), "Uninstalling Palvenor Agent...\nUninstall complete.\n");

  // Atomic, so that the daemon's handler may count on a thread other than the test's.
  std::atomic<int> tunnel_stops{0};
  StartDaemon({{"TunnelControl", [&](const rpc::Map& args, rpc::Map&) -> Status {
                  // Only the "stop" command is counted; another TunnelControl command would be
                  // answered with success but leave the count alone.
                  if (const auto* c = rpc::Find(args, "Command"); c && c->AsString() && *c->AsString() == "stop") {
                    ++tunnel_stops;
                  }
                  return {};
                }}});
  state = "Running";
  actions.clear();
  ASSERT_TRUE(Run({"uninstall"}));
  EXPECT_EQ(tunnel_stops.load(), 1);
  // The second status comes after the stop and reads Stopped, which still means installed, so
  // "uninstall" follows.
  EXPECT_THAT(actions, ElementsAre("status", "stop", "status", "uninstall"));
  EXPECT_EQ(Take(), "Uninstalling Palvenor Agent...\nStopping Palvenor Agent\nUninstall complete.\n");

  // With the stop refused the command ends in an error instead of going on to remove a running
  // service.
  state = "Running";
  fail_action = "stop";
  auto r = Run({"uninstall"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not stop Agent: unit refused");
}

TEST_F(ServiceCommandsTest, ExitTextsAndItsLongWait) {
  state = "Running";
  // Selects the reply: the first call answers late and with a Status, the second at once and with
  // a Warning in its place.
  int calls = 0;
  StartDaemon({{"TestExit", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  // Longer than the default 5 s reply time-out: the command
                  // waits for a sync pass the daemon finishes first.
                  if (++calls == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5500));
                  reply = {{"Message", "Waiting for sync to complete"},
                           {"Status", calls == 1 ? "Sync completed, exiting" : ""}};
                  // The Status key is taken out altogether, so the second reply carries only
                  // Message and Warning, and the warning is printed with its own prefix.
                  if (calls == 2) {
                    reply.erase("Status");
                    reply["Warning"] = "Sync did not complete within 30 seconds";
                  }
                  return {};
                }},
               {"TestTimeout", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  // The same 5.5 s delay as in TestExit, but `timeout` keeps the default reply
                  // time-out of 5 s and therefore gives up first.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
                  reply = {{"b", int64_t{2}}, {"a", "x"}};
                  return {};
                }}});
  ASSERT_TRUE(Run({"exit"}));
  EXPECT_EQ(Take(),
            "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n"
            "Waiting for sync to complete\nSync completed, exiting\n");
  ASSERT_TRUE(Run({"agent", "TestExit"}));
  EXPECT_EQ(Take(),
            "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n"
            "Waiting for sync to complete\nWarning: Sync did not complete within 30 seconds\n");

  auto late = Run({"timeout"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), rpcclient::kNotReadyText);
  // The state is still Running, so both commands below pass the status check and fail at the
  // daemon call itself. The error prefix tells the two spellings apart.
  daemon.reset();
  auto none = Run({"exit"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("failed to exit daemon: ")) << none.error().text();
  auto none2 = Run({"agent", "test-exit"});
  ASSERT_FALSE(none2);
  EXPECT_TRUE(none2.error().text().starts_with("failed to call test-exit: ")) << none2.error().text();
}

// A host without systemd: the agent runs in the foreground, and agent
// status, exit and upgrade channel reach it through its socket; the
// service manager is never asked.
TEST_F(ServiceCommandsTest, WithoutSystemdTheSocketAnswers) {
  // Replaces the fixture's answer for this test only and sends the commands down the socket path.
  parts.host_runs_systemd = [] { return false; };
  state = "Unknown";  // what systemd would say here
  std::atomic<int> exits{0};
  StartDaemon({{"Version", [](const rpc::Map&, rpc::Map& reply) -> Status {
                  reply["Version"] = "1.3.3";
                  return {};
                }},
               {"TestExit", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  ++exits;
                  reply["Message"] = "Sync completed, exiting";
                  return {};
                }},
               {"GetUpgradeChannel", [](const rpc::Map&, rpc::Map& reply) -> Status {
                  reply["Channel"] = "beta";
                  return {};
                }}});
  ASSERT_TRUE(Run({"agent"}));
  EXPECT_EQ(Take(), "Agent: Running (this host has no systemd; the agent answers on its socket)\n");
  ASSERT_TRUE(Run({"upgrade", "channel"}));
  EXPECT_THAT(Take(), ::testing::StartsWith("Current upgrade channel: beta\n"));
  ASSERT_TRUE(Run({"exit"}));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(Take(), "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n"
                    "Sync completed, exiting\n");
  // There is no service manager to start anything, so the error tells the user how to run the
  // agent in the foreground.
  auto start = Run({"agent", "start"});
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().text(), HasSubstr("sudo palvenor run"));
  EXPECT_TRUE(actions.empty());

  // No agent: stopped, and the command fails with the line to start one.
  daemon.reset();
  // Unlike `agent` on an uninstalled systemd service, which succeeds, this prints its status line
  // and also fails.
  auto status = Run({"agent", "status"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "Agent: Stopped (this host has no systemd)\n");
  auto gone = Run({"exit"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "agent is not running\n" + AgentNotRunningText(parts));
  // The "Waiting for sync" line must not appear when no agent is there to wait for.
  EXPECT_EQ(Take(), "");
  auto channel = Run({"upgrade", "channel"});
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().text(), "daemon must be running to manage upgrade channel\n" + AgentNotRunningText(parts));
  EXPECT_TRUE(actions.empty());
}

TEST_F(ServiceCommandsTest, TimeoutPrintsAnEarlyAnswer) {
  StartDaemon({{"TestTimeout", [&](const rpc::Map&, rpc::Map& reply) -> Status {
                  // For this command an answer is the unexpected outcome, so it prints the whole
                  // reply. Keys come out sorted: b is listed first here, yet the text reads
                  // map[a:x b:2].
                  reply = {{"b", int64_t{2}}, {"a", "x"}};
                  return {};
                }}});
  ASSERT_TRUE(Run({"timeout"}));
  EXPECT_EQ(Take(), "Unexpected result: map[a:x b:2]\n");
}

TEST_F(ServiceCommandsTest, ResetCountsSkipsAndStopsAtAStubbornEntry) {
  const std::string root = dir.path();
  // The counts are of top-level entries: `backup` with its nested file and `config.json` make 2
  // configuration files. In /tmp the log, the empty directory and the daemon's socket make 3, and
  // `other.txt` is not touched.
  testutil::WriteFile(root + "/etc/palvenor/config.json", "{}");
  std::filesystem::create_directories(root + "/etc/palvenor/backup/deeper");
  testutil::WriteFile(root + "/etc/palvenor/backup/deeper/x", "1");
  testutil::WriteFile(root + "/tmp/palvenor-ui.log", "");
  testutil::WriteFile(root + "/tmp/other.txt", "");
  std::filesystem::create_directories(root + "/tmp/palvenor-empty");
  // The socket path of the fixture's daemon.
  StartDaemon({});
  ASSERT_TRUE(Run({"reset"}));
  EXPECT_EQ(Take(), "Resetting Palvenor configuration...\n"
                    "Cleaning configuration directory: " + root + "/etc/palvenor\n"
                    "  Removed directory: backup\n"
                    "  Removed file: config.json\n"
                    "Cleaning log directory: " + root + "/var/log/palvenor\n"
                    "  Directory does not exist, skipping\n"
                    "Cleaning temporary files in: " + root + "/tmp\n"
                    "  Removed temp file: palvenor-agent.sock\n"
                    "  Removed temp file: palvenor-empty\n"
                    "  Removed temp file: palvenor-ui.log\n"
                    "\nReset complete:\n"
                    "  \u2022 Configuration files removed: 2\n"
                    "  \u2022 Log files removed: 0\n"
                    "  \u2022 Temporary files removed: 3\n"
                    "\nPalvenor has been reset to default configuration\n"
                    "  Run 'palvenor login' to authenticate again\n");
  EXPECT_TRUE(testutil::Exists(root + "/tmp/other.txt"));
  // The configuration directory is emptied but itself kept.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/etc/palvenor"));

  // A non-empty directory named like our files ends the command after its
  // failure line; entries after it stay.
  std::filesystem::create_directories(root + "/var/log/palvenor");
  testutil::WriteFile(root + "/var/log/palvenor/palvenor.log", "x");
  // Temporary entries are not removed recursively, unlike those in the configuration directory:
  // the empty `palvenor-empty` went away above, but this one holds a file and cannot.
  std::filesystem::create_directories(root + "/tmp/palvenor-full");
  testutil::WriteFile(root + "/tmp/palvenor-full/f", "");
  // Sorts after `palvenor-full`, so its survival shows that the command stopped at the failure.
  testutil::WriteFile(root + "/tmp/palvenor-later", "");
  auto r = Run({"reset"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "remove " + root + "/tmp/palvenor-full: directory not empty");
  std::string text = Take();
  // Logs are cleaned before temporary files, so this removal has already happened and is not
  // undone.
  EXPECT_THAT(text, HasSubstr("  Removed file: palvenor.log\n"));
  EXPECT_THAT(text, HasSubstr("  Failed to remove temp file palvenor-full: remove " + root +
                              "/tmp/palvenor-full: directory not empty\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Reset complete")));
  EXPECT_TRUE(testutil::Exists(root + "/tmp/palvenor-later"));
}

}  // namespace
}  // namespace palvenor::handlers
