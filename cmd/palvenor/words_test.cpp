// The command line as a user meets it, through the real program in a
// private root: a word asked for help runs nothing, and a word that needs
// the agent says, when none runs, that it is not running and how to start
// it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/screens/canned_daemon.h"
#include "intern/client/methods.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Palvenor(const std::string& root, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {PALVENOR_EXE};
  argv.insert(argv.end(), words.begin(), words.end());
  system::ProcessRunner runner;
  auto r = runner.Run({.argv = argv, .timeout = std::chrono::seconds(60), .extra_env = {"PALVENOR_ROOT=" + root}});
  EXPECT_TRUE(r) << r.error().text();
  return r ? Outcome{r->exit_code, r->out, r->err} : Outcome{-1, "", ""};
}

// Each word list in its own run of the program, eight at a time (each is
// a whole process start); the outcomes in the lists' order.
std::vector<Outcome> PalvenorEach(const std::string& root, const std::vector<std::vector<std::string>>& cases) {
  std::vector<Outcome> outcomes(cases.size());
  for (size_t first = 0; first < cases.size(); first += 8) {
    std::vector<std::future<Outcome>> running;
    for (size_t i = first; i < std::min(cases.size(), first + 8); ++i) {
      running.push_back(std::async(std::launch::async, [&, i] { return Palvenor(root, cases[i]); }));
    }
    for (size_t i = first; i < first + running.size(); ++i) outcomes[i] = running[i - first].get();
  }
  return outcomes;
}

// Every entry under root and what it holds: a file's bytes, or its kind.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& e = *it;
    std::string what;
    if (e.is_symlink()) {
      what = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      what = "directory";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      what = "file: " + bytes.str();
    } else {
      what = "special";
    }
    out[fs::relative(e.path(), root).string()] = what;
  }
  return out;
}

std::string Differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string d;
  for (const auto& [path, what] : after) {
    auto it = before.find(path);
    if (it == before.end()) d += "added " + path + "\n";
    else if (it->second != what) d += "changed " + path + "\n";
  }
  for (const auto& [path, what] : before) {
    if (!after.contains(path)) d += "removed " + path + "\n";
  }
  return d;
}

class WordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rpctypes::RegisterTypes());
    fs::create_directories(root.path() + "/etc/palvenor");
    fs::create_directories(root.path() + "/tmp");
    fs::create_directories(root.path() + "/var/log/palvenor");
    // A logged-in account, as after `palvenor login`. The new record takes
    // its identity from the machine's identity file, so this process's
    // paths point at a test root first, not at the host's /etc.
    (void)testutil::ProcessPathsRoot();
    models::Config cfg = config::NewConfig();
    cfg.Username = "alice";
    cfg.AuthToken = "token-of-alice";
    cfg.Authenticated = true;
    testutil::WriteFile(root.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
    ::chmod((root.path() + "/etc/palvenor/config.json").c_str(), 0600);
    testutil::WriteFile(root.path() + "/var/log/palvenor/palvenor.log", "a line of the log\n");
  }

  testutil::TempDir root;
};

TEST_F(WordsTest, HelpOnEveryWordPrintsItsUsageAndRunsNothing) {
  handlers::CompleteTable();
  std::vector<std::vector<std::string>> cases;
  for (const auto& [word, meta] : handlers::Commands()) cases.push_back({word, "--help"});
  ASSERT_EQ(cases.size(), 68u);
  // -h, help after further words, a word typed in capitals, a prefix.
  cases.push_back({"reset", "-h"});
  cases.push_back({"RESET", "--help"});
  cases.push_back({"retest", "web", "-h"});
  cases.push_back({"login", "--help"});
  cases.push_back({"routes", "add", "10.0.0.0/8", "bravo", "--help"});
  cases.push_back({"tunnels", "stop", "--help"});
  cases.push_back({"logo", "--help"});

  // A stand-in agent that records a call of any method the command line
  // knows (served by root only when the test runs as root; otherwise the
  // program refuses the socket before sending anything).
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, rpc::Method> methods;
  for (const auto& m : client::CommandLineMethods()) {
    std::string name(m.name.substr(7));
    methods[name] = [&mu, &calls, name](const rpc::Map&, rpc::Map&) -> Status {
      std::lock_guard lock(mu);
      calls.push_back(name);
      return {};
    };
  }
  screens::testing::CannedDaemon agent(root.path() + "/tmp/palvenor-agent.sock", methods);
  ASSERT_TRUE(agent.ok());
  (void)Palvenor(root.path(), {"version"});  // what a first start writes
  {
    std::lock_guard lock(mu);
    if (testutil::IsRoot()) {
      EXPECT_EQ(calls, std::vector<std::string>{"Version"}) << "the stand-in is not reached";
    }
    calls.clear();
  }
  const auto before = Snapshot(root.path());

  const std::vector<Outcome> outcomes = PalvenorEach(root.path(), cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& words = cases[i];
    const Outcome& r = outcomes[i];
    SCOPED_TRACE(words[0] + " " + words.back());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string word = words[0] == "RESET" ? "reset" : words[0] == "logo" ? "logout" : words[0];
    EXPECT_TRUE(r.out.starts_with("palvenor " + word)) << r.out;
    EXPECT_NE(r.out.find("usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Differences(before, Snapshot(root.path())), "");
  std::lock_guard lock(mu);
  std::string called;
  for (const auto& c : calls) called += c + " ";
  EXPECT_EQ(called, "");
}

TEST_F(WordsTest, WithoutAnAgentEveryWordThatNeedsItSaysItIsNotRunning) {
  const std::string no_systemd =
      "The Palvenor agent is not running (this host has no systemd). Start it with: sudo palvenor run";
  struct Case {
    std::vector<std::string> words;
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {{}},  // the status screen
      {{"status"}},
      {{"about"}},
      {{"alerts"}},
      {{"alerts", "clear"}},
      {{"id"}},
      {{"ida"}},
      {{"idp"}},
      {{"versions"}},
      {{"login", "alice", "secret"}},
      {{"logout"}},
      {{"tunnels"}},
      {{"tunnels", "stop"}},
      {{"tunnels", "autostart", "on"}},
      {{"loglevel"}},
      {{"log", "level", "debug"}},
      {{"log", "clear"}},
      {{"lport"}},
      {{"lport", "51999"}},
      {{"mtu", "1300"}},
      {{"cloak", "on"}},
      {{"gateway", "off"}},
      {{"proxy"}},
      {{"nat"}},
      {{"signal", "status"}},
      {{"accesscontrol", "enable"}},
      {{"routes", "clear"}},
      {{"vdevices", "list"}},
      {{"timeout"}},
      {{"agent", "status"}, true},
      {{"exit"}, true},
      {{"retest"}, true},
      {{"upgrade", "channel"}, true},
      {{"configserver", "https://central.example"}, true},
  };
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : cases) {
    if (c.root_only && !testutil::IsRoot()) continue;  // would re-run under sudo
    runs.push_back(c.words);
  }
  const std::vector<Outcome> outcomes = PalvenorEach(root.path(), runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string shown;
    for (const auto& w : runs[i]) shown += w + " ";
    SCOPED_TRACE(shown);
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const size_t at = r.err.find(no_systemd);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(no_systemd, at + 1), std::string::npos) << "said twice:\n" << r.err;
  }

  // Where systemd runs the host, the line names its service.
  fs::create_directories(root.path() + "/run/systemd/system");
  Outcome r = Palvenor(root.path(), {"alerts"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("The Palvenor agent is not running. Start it with: sudo systemctl start palvenor"),
            std::string::npos)
      << r.err;
}

// Words that answer in full from files or the host keep exit status 0.
TEST_F(WordsTest, WordsThatNeedNoAgentStillSucceedWithoutOne) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"version"}, {"tunnels", "autostart"}, {"log"}, {"licenses"}, {"completion"}, {"settings"}}) {
    SCOPED_TRACE(words[0]);
    Outcome r = Palvenor(root.path(), words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("not running ("), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace palvenor
