#include "cmd/palvenor/handlers/log_commands.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"

namespace palvenor::handlers {
namespace {

using ::testing::HasSubstr;

class LogCommandsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // Writes the state the tests count on: a log of 150 lines, more than the 100 a bare `log`
  // prints, so that the cut shows, and a config with level debug and area sync. No daemon is
  // started here; a test that needs one calls StartDaemon itself.
  LogCommandsTest() {
    InstallLogCommands();
    parts.screen_env = [this] { return MakeEnv(); };
    std::filesystem::create_directories(dir.path() + "/var/log/palvenor");
    std::string log;
    for (int i = 1; i <= 150; ++i) log += fmt::format("line {}\n", i);
    testutil::WriteFile(paths::GetPaths().LogFile, log);
    testutil::WriteFile(paths::GetPaths().UILogFile, "ui 1\nui 2\n");
    models::Config cfg;
    cfg.LogLevel = "debug";
    cfg.LogAreas = std::vector<std::string>{"sync"};
    testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  }

  static int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }
};

// A count of 0 gives the same 100 lines as no count, and a word after the count changes nothing:
// `log 50 clear` prints 50 lines and does not clear.
TEST_F(LogCommandsTest, TailCounts) {
  const std::string header = "Log: " + paths::GetPaths().LogFile + " | Level: debug | Areas: sync\n";
  struct Case {
    std::vector<std::string> words;
    int lines;
  } cases[] = {{{"log"}, 100}, {{"log", "50"}, 50}, {{"log", "50", "clear"}, 50}, {{"log", "0"}, 100}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RouteCommand(parts, c.words, true));
    std::string text = Take();
    EXPECT_TRUE(text.starts_with(header)) << text;
    // The header is one line more than the tail, so `log 50` must print 51 newlines.
    EXPECT_EQ(Lines(text), 1 + c.lines) << c.words.back();
    EXPECT_TRUE(text.ends_with("line 150\n"));
  }
  ASSERT_TRUE(RouteCommand(parts, {"logui"}, true));
  EXPECT_EQ(Take(), "Log: " + paths::GetPaths().UILogFile + "\nui 1\nui 2\n");
}

// The handlers share `level`, so a value set by one command is what the next one reads back.
TEST_F(LogCommandsTest, LevelAndClear) {
  std::string level = "info";
  StartDaemon({{"GetLogLevel", [&](const rpc::Map&, rpc::Map& r) -> Status {
                  r["LogLevel"] = level;
                  return {};
                }},
               {"SetLogLevel", [&](const rpc::Map& a, rpc::Map& r) -> Status {
                  level = *rpc::Find(a, "LogLevel")->AsString();
                  // The reply differs from the stored value on purpose. Output of 'warning' then
                  // proves that the command prints the daemon's answer, while `level` staying
                  // "warn" proves that WARN was sent in lower case.
                  r["LogLevel"] = level == "warn" ? "warning" : level;
                  return {};
                }},
               {"ClearLog", screens::testing::Answer({{"Success", true}, {"Message", "Log cleared successfully"}})}});
  ASSERT_TRUE(RouteCommand(parts, {"ll"}, true));
  EXPECT_EQ(Take(), "Log level is 'info'\n");
  ASSERT_TRUE(RouteCommand(parts, {"loglevel", "WARN"}, true));
  EXPECT_EQ(Take(), "Log level is 'warning'\n");
  EXPECT_EQ(level, "warn");
  // The daemon's own spelling "warning" is not accepted as input. The error quotes the current
  // level, still 'warn' from the earlier set.
  auto r = RouteCommand(parts, {"log", "level", "warning"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "'loglevel' requires [error|warn|info|debug|trace], current is 'warn'");
  ASSERT_TRUE(RouteCommand(parts, {"log", "clear", "50"}, true));
  EXPECT_EQ(Take(), "Log cleared successfully\n");
  ASSERT_TRUE(RouteCommand(parts, {"log", "help"}, true));
  EXPECT_TRUE(Take().starts_with("Palvenor Log Command Help\n\nUsage: palvenor log [subcommand] [options]\n"));
}

TEST_F(LogCommandsTest, AreaAlgebra) {
  // Sorted by name, as the results of ApplyAreaSpec are expected to be; the "available" text in
  // the error below has its own order.
  const std::vector<std::string> all = {"acl",      "cli",      "conn",    "daemon",  "firewall", "install", "internet",
                                        "kestrova", "logging",  "netwk",   "proxy",   "routes",   "signal",  "startup",
                                        "sync",     "timing",   "ui",      "upgrade", "wireguard"};
  // The area must be in the list: find would otherwise return end(), which erase may not be given.
  auto without = [&](const std::string& a) {
    auto out = all;
    out.erase(std::find(out.begin(), out.end(), a));
    return out;
  };
  // Signed words adjust the current list and plain words replace it, so conn is gone after "sync
  // routes". An empty current list stands for all areas: "+conn" leaves all 19, and "-acl" leaves
  // 18. Taking everything away has to give {"none"}, because an empty result would mean all again.
  struct Case {
    std::vector<std::string> current;
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {{"sync"}, {"+conn"}, {"conn", "sync"}},
      {{}, {"+conn"}, all},
      {{}, {"-acl"}, without("acl")},
      {{}, {"-all"}, {"none"}},
      {{"conn"}, {"sync", "routes"}, {"routes", "sync"}},
      {{"conn"}, {"sync,routes"}, {"routes", "sync"}},
      {{"conn"}, {"all,-acl"}, without("acl")},
      {{"conn"}, {"none"}, {"none"}},
      {{"none"}, {"+ui"}, {"ui"}},
      {{"conn"}, {"-ui"}, {"conn"}},
  };
  for (const auto& c : cases) {
    auto got = ApplyAreaSpec(c.current, c.words);
    ASSERT_TRUE(got) << c.words[0] << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.words[0];
  }
  auto bad = ApplyAreaSpec({}, {"bogus"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown area: bogus (available: acl, proxy, cli, conn, daemon, kestrova, firewall, "
                                "install, internet, startup, logging, netwk, routes, signal, sync, timing, ui, "
                                "upgrade, wireguard)");

  rpc::Map sent;
  StartDaemon({{"SetLogAreas", [&](const rpc::Map& a, rpc::Map&) -> Status {
                  sent = a;
                  return {};
                }}});
  ASSERT_TRUE(RouteCommand(parts, {"log", "area"}, true));
  EXPECT_THAT(Take(), HasSubstr("Current log areas: sync\nAvailable areas: acl, proxy,"));
  ASSERT_TRUE(RouteCommand(parts, {"log", "areas", "+conn"}, true));
  EXPECT_EQ(Take(), "Log areas changed from [sync] to [conn, sync]\n");
  // The pointer leads into `sent`, so it is used before the map is cleared below.
  const auto* list = rpc::Find(sent, "LogAreas")->As<std::vector<std::string>>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<std::string>{"conn", "sync"}));
  // Emptied so that the last check can tell that a bad area name fails before anything is sent to
  // the daemon.
  sent.clear();
  auto r = RouteCommand(parts, {"log", "area", "bogus"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace palvenor::handlers
