#include "cmd/palvenor/handlers/screen_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/login_commands.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/more_commands.h"
#include "cmd/palvenor/handlers/service_commands.h"
#include "cmd/palvenor/handlers/settings_commands.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/rpctypes/records.h"
#include "intern/system/runner.h"

namespace palvenor::handlers {
namespace {

using screens::testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGolden = HANDLERS_TESTDATA;

class ScreenCommandsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  ScreenCommandsTest() {
    InstallScreenCommands();
    parts.screen_env = [this] { return MakeEnv(); };
    models::Config cfg;
    cfg.AccountID = "acct-local";
    cfg.Wireguard.PrivateDNS = "laptop.alice.acme.pvn";
    cfg.Version = "1.3.3";
    cfg.Build = "261003.1043";
    testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  }

  std::map<std::string, rpc::Method> VersionDaemon(std::string version) {
    return {{"Version", Answer({{"Version", version},
                                {"Build", "261003.1043"},
                                {"NodeType", "Client"},
                                {"AccountID", "acct-42"}})},
            {"GetAppState", Answer({})},
            {"GetPeersStateMap", Answer({})},
            {"GetCurrentPeers", Answer({})}};
  }
};

TEST_F(ScreenCommandsTest, VersionCases) {
  ASSERT_TRUE(RouteCommand(parts, {"version"}, true));  // no daemon
  screens::testing::ExpectGolden(kGolden + "/version_down.txt", Take());

  StartDaemon(VersionDaemon("1.3.3"));
  ASSERT_TRUE(RouteCommand(parts, {"ver"}, true));
  screens::testing::ExpectGolden(kGolden + "/version_same.txt", Take());
  daemon.reset();

  StartDaemon(VersionDaemon("1.3.4"));
  ASSERT_TRUE(RouteCommand(parts, {"version"}, true));
  screens::testing::ExpectGolden(kGolden + "/version_differs.txt", Take());

  // With words `version` is the inventory filtered by them.
  ASSERT_TRUE(RouteCommand(parts, {"version", "extra"}, true));
  std::string text = Take();
  screens::testing::ExpectGolden(kGolden + "/version_extra.txt", text);
  EXPECT_TRUE(text.starts_with("Palvenor Versions")) << text;
  EXPECT_THAT(text, Not(HasSubstr("laptop")));
}

TEST_F(ScreenCommandsTest, ForwardersPassWordsOn) {
  // Lower-cased section word. No daemon here: what the screen has, then
  // the command fails with the line that the agent is not running.
  auto about = RouteCommand(parts, {"about", "SOFT"}, true);
  ASSERT_FALSE(about);
  EXPECT_EQ(about.error().text(), AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "        Version: 1.3.3\n          Build: 261003.1043\n       Platform: linux/amd64\n");

  std::vector<rpctypes::IDCheckResult> checks = {
      {.Name = "hub1.pvn", .SecureIP = "100.64.0.1", .Response = "alive", .ElapsedMs = 1},
      {.Name = "pc.dave.pvn", .SecureIP = "100.64.0.2", .Response = "alive", .ElapsedMs = 2},
      {.Name = "nas.bob.pvn", .SecureIP = "100.64.0.3", .Response = "alive", .ElapsedMs = 3}};
  StartDaemon({{"RunIDChecks", Answer({{"IDChecks", rpc::Value::Of(checks)}})}});
  ASSERT_TRUE(RouteCommand(parts, {"id", "HUB", "nas"}, true));  // words joined with ","
  std::string text = Take();
  EXPECT_THAT(text, HasSubstr("hub1.pvn"));
  EXPECT_THAT(text, HasSubstr("nas.bob.pvn"));
  EXPECT_THAT(text, Not(HasSubstr("pc.dave.pvn")));
}

TEST_F(ScreenCommandsTest, StartStopRestartForwardToAgent) {
  auto saved = Commands()["agent"].Handler;
  SetHandler("agent", nullptr);
  auto r = RouteCommand(parts, {"restart"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command 'agent' is not available in this build");

  std::vector<std::string> got;
  SetHandler("agent", [&](const CommandParts&, const std::vector<std::string>& words) -> Status {
    got = words;
    return {};
  });
  ASSERT_TRUE(RouteCommand(parts, {"stop", "Now"}, true));
  EXPECT_THAT(got, ElementsAre("stop", "Now"));
  SetHandler("agent", saved);
}

TEST_F(ScreenCommandsTest, UnbuiltWordSaysSo) {
  auto saved = Commands()["cloak"].Handler;
  SetHandler("cloak", nullptr);
  auto r = RouteCommand(parts, {"cloak", "on"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "command 'cloak' is not available in this build");
  SetHandler("cloak", saved);
}

TEST_F(ScreenCommandsTest, LicensesPrintsTheNoticesAsStored) {
  ASSERT_TRUE(RouteCommand(parts, {"licenses"}, true));
  std::string text = Take();
  EXPECT_EQ(text, testutil::ReadFile(LICENSES_TXT));
  EXPECT_THAT(text, HasSubstr("nlohmann"));
}

// ---- completion ----

TEST_F(ScreenCommandsTest, CompletionWordsAndDispatch) {
  // The Client build: no Windows-only (firewall, fw) or Kestrova-only
  // (netconfig, scan, uiport) words, which only refuse here.
  const std::vector<std::string> want = {
      "?",       "about",   "accesscontrol", "agent",    "alerts",    "alerts-webhook", "check",   "cloak",
      "configserver", "doctor", "exit",    "find",     "gateway",   "help",
      "id",      "ida",     "idp",         "install",  "licenses",  "log",       "login",   "loglevel",
      "logout",  "lport",   "mtu",         "nat",      "ports",     "proxy",   "restart",
      "retest",  "routes",  "run",         "settings",  "signal",    "start",   "status",
      "stop",    "sync",    "tunnels",     "uninstall", "update",    "upgrade", "vdevices",
      "ver",     "version", "versions",    "vs",       "wg",        "wg1",       "wga",     "wgf",
      "wgk",     "wgport",  "wgw"};
  EXPECT_EQ(CompletionWords(), want);
  EXPECT_EQ(want.size(), 54u);
  for (const auto& word : want) {
    const auto& meta = Commands().at(word);
    EXPECT_TRUE(InThisBuild(meta)) << word;
  }

  ASSERT_TRUE(RouteCommand(parts, {"completion"}, true));
  EXPECT_EQ(Take(), GenerateBashCompletion());
  ASSERT_TRUE(RouteCommand(parts, {"completion", "ZSH"}, true));
  EXPECT_EQ(Take(), GenerateZshCompletion());
  ASSERT_TRUE(RouteCommand(parts, {"completion", "install"}, true));
  std::string install = Take();
  EXPECT_THAT(install, HasSubstr("palvenor completion bash | sudo tee /usr/share/bash-completion/completions/palvenor"));
  EXPECT_THAT(install, Not(HasSubstr("sudo palvenor completion bash >")));
  auto r = RouteCommand(parts, {"completion", "Fish"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported shell: fish (use 'bash', 'zsh', or 'install')");
}

class ShellTest : public ::testing::Test {
 protected:
  // The whole table, as the program has it.
  ShellTest() {
    InstallServiceCommands();
    InstallScreenCommands();
    InstallMoreCommands();
    InstallSettingsCommands();
    InstallLoginCommands();
    InstallLogCommands();
    InstallMeshCommands();
  }
  // Runs a shell with the script in a file; HOME and the working directory
  // are the temporary directory.
  system::CommandResult Shell(const std::string& shell, const std::string& code) {
    system::ProcessRunner runner;
    auto r = runner.Run({.argv = {"sh", "-c", "cd \"$1\" && exec \"$2\" -f -c \"$3\"", "sh", dir.path(), shell, code},
                         .timeout = std::chrono::seconds(30),
                         .extra_env = {"HOME=" + dir.path(), "ZDOTDIR=" + dir.path()}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : system::CommandResult{};
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    testutil::WriteFile(path, text);
    return path;
  }
  testutil::TempDir dir;
};

TEST_F(ShellTest, ScriptsParse) {
  std::string bash = Write("palvenor.bash", GenerateBashCompletion());
  std::string zsh = Write("_palvenor", GenerateZshCompletion());
  auto r = Shell("bash", "bash -n " + bash);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Shell("zsh", "zsh -n " + zsh);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ShellTest, BashCompletesWordsAndValues) {
  std::string script = Write("palvenor.bash", GenerateBashCompletion());
  // A one-letter file would match "?" as a pattern: the reply must not
  // change because of it.
  testutil::WriteFile(dir.file("x"), "");
  struct Case {
    std::string words;  // the command line so far; the last word is completed
    std::string want;   // candidates, one a line
  } cases[] = {
      {"palvenor st", "start\nstatus\nstop\n"},
      {"palvenor '?'", "?\n"},
      {"palvenor ver", "ver\nversion\nversions\n"},
      {"palvenor agent ''", "status\nstart\nstop\nrestart\n"},
      // The levels the command takes: "warn", never the refused "warning".
      {"palvenor loglevel w", "warn\n"},
      {"palvenor ll ''", "error\nwarn\ninfo\ndebug\ntrace\n"},
      {"palvenor log level d", "debug\n"},
      {"palvenor log ''", "follow\nlevel\narea\nclear\nsend\nhelp\n"},
      {"palvenor log area no", "none\n"},
      {"palvenor upgrade c", "channel\n"},
      {"palvenor upgrade channel ''", "latest\ndaily\nbeta\n"},
      {"palvenor completion ''", "bash\nzsh\ninstall\n"},
      {"palvenor acl e", "enable\nexpanded\n"},
      {"palvenor accesscontrol e", "enable\nexpanded\n"},
      {"palvenor tunnels a", "autostart\n"},
      {"palvenor tunnels autostart ''", "yes\nno\n"},
      {"palvenor vdevices c", ""},  // no agent here converts
      {"palvenor routes cl", "clear\n"},
      {"palvenor mtu d", "default\n"},
      {"palvenor status ''", ""},
      {"palvenor fi", "find\n"},  // firewall is Windows-only
      {"palvenor uip", ""},        // uiport is Kestrova-only
  };
  for (const auto& c : cases) {
    auto r = Shell("bash", "source " + script + "; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _palvenor_completions; "
                               "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done; "
                               "complete -p palvenor >/dev/null || echo not-registered");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
  // Every top-level word is offered for an empty first word.
  auto r = Shell("bash", "source " + script +
                             "; COMP_WORDS=(palvenor ''); COMP_CWORD=1; _palvenor_completions; echo ${#COMPREPLY[@]}");
  EXPECT_EQ(r.out, "54\n");
}

// Every value a script offers after a word is one the word's own parser
// takes: run as `word value --help`, the dispatcher resolves the word, and
// each family answers its values itself (checked here through the tables
// the values were taken from).
TEST_F(ShellTest, OfferedValuesComeFromTheWordsOwnLists) {
  CompleteTable();
  const std::string bash = GenerateBashCompletion();
  const std::string zsh = GenerateZshCompletion();
  for (const auto& word : CompletionWords()) {
    const auto& values = Commands().at(word).Values;
    if (values.empty()) continue;
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : " ") + v;
    EXPECT_THAT(bash, HasSubstr("_palvenor_offer \"" + joined + "\"")) << word;
    EXPECT_THAT(zsh, HasSubstr(") compadd " + joined + " ;;")) << word;
  }
  EXPECT_EQ(Commands().at("routes").Values, RouteSubcommandWords());
  EXPECT_EQ(Commands().at("accesscontrol").Values, ACLSubcommandWords());
  EXPECT_EQ(Commands().at("loglevel").Values, OfferedLevels());
}

TEST_F(ShellTest, ZshEntriesAndLoading) {
  std::string zsh = GenerateZshCompletion();
  // The start entry, once the shell removed its quoting, is the word, a
  // colon and the table's description with its quotes.
  std::istringstream lines(zsh);
  std::string line, start_entry;
  while (std::getline(lines, line)) {
    if (line.starts_with("        'start:")) start_entry = line;
  }
  ASSERT_FALSE(start_entry.empty());
  system::ProcessRunner runner;
  auto unq = runner.Run({.argv = {"sh", "-c", "eval \"set -- $1\"; printf '%s' \"$1\"", "sh", start_entry}});
  ASSERT_TRUE(unq);
  EXPECT_EQ(unq->out, "start:Start the Agent service (alias for 'agent start')");

  // Sourced: the function is registered for palvenor. From fpath: compinit
  // finds it by its #compdef line.
  std::string sourced = Write("palvenor.zsh", zsh);
  std::filesystem::create_directories(dir.path() + "/fn");
  testutil::WriteFile(dir.path() + "/fn/_palvenor", zsh);
  auto r = Shell("zsh", "autoload -Uz compinit && compinit -u -D && source " + sourced + " && print -r -- $_comps[palvenor]");
  EXPECT_EQ(r.out, "_palvenor\n") << r.err;
  r = Shell("zsh", "fpath=(" + dir.path() + "/fn $fpath); autoload -Uz compinit && compinit -u -D && "
                   "print -r -- $_comps[palvenor]");
  EXPECT_EQ(r.out, "_palvenor\n") << r.err;
}

}  // namespace
}  // namespace palvenor::handlers
