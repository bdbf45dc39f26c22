// The palvenor-ui executable: its sub-commands, the desktop mode and the
// single-instance lock, run as real processes under a temporary root with
// no session bus.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "cmd/palvenor-ui/app/entry.h"
#include "intern/config/paths.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code;
  bool timed_out;
  std::string out, err;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root_.file("tmp").c_str(), 0755);
    ::mkdir(root_.file("etc").c_str(), 0755);
  }
  std::string log_path() const { return root_.file("tmp/palvenor-ui.log"); }
  std::vector<std::string> Env() const {
    return {"PALVENOR_ROOT=" + root_.path(), "TMPDIR=" + root_.file("tmp"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_.file("no-bus")};
  }
  Outcome Ui(std::vector<std::string> words, std::chrono::milliseconds timeout = 30s,
             std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {PALVENOR_UI_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    auto all_env = Env();
    all_env.insert(all_env.end(), env.begin(), env.end());
    auto r = system::ProcessRunner().Run({.argv = argv, .timeout = timeout, .extra_env = all_env});
    EXPECT_TRUE(r) << r.error().text();
    return r ? Outcome{r->exit_code, r->timed_out, r->out, r->err} : Outcome{-1, false, "", ""};
  }

  testutil::TempDir root_;
};

TEST_F(UiTest, SubCommands) {
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "line " + std::to_string(i) + "\n";
  testutil::WriteFile(log_path(), lines);
  const std::string last5 = "line 8\nline 9\nline 10\nline 11\nline 12\n";
  struct Case {
    std::vector<std::string> words;
    std::chrono::milliseconds timeout;
    int code;
    std::string out_prefix;  // the whole output unless the run was cut off
    std::string err;
  };
  const Case cases[] = {
      {{"build"}, 30s, 0, config::Build() + "\n", ""},
      {{"log", "2"}, 30s, 0, "Log: " + log_path() + "\nline 11\nline 12\n", ""},
      // Follows until interrupted: cut off after 1.5 s.
      {{"log", "20", "follow", "5"}, 1500ms, -1, "Watching: " + log_path() + "   (press ^C to cancel)\n" + last5, ""},
      {{"log", "-3"}, 30s, 1, "", "Error: invalid line count -3: give a number of lines of at least 1\n"},
      {{"launch-check", "x"}, 30s, 1, "", "Error: launch-check is not available in this build\n"},
      {{"log", "CLEAR"}, 30s, 0, "Cleared: " + log_path() + "\n", ""},
  };
  for (const auto& c : cases) {
    Outcome r = Ui(c.words, c.timeout);
    const std::string what = testing::PrintToString(c.words);
    EXPECT_EQ(r.code, c.code) << what << r.err;
    if (r.timed_out) {
      EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << what << r.out;
    } else {
      EXPECT_EQ(r.out, c.out_prefix) << what;
    }
    EXPECT_EQ(r.err, c.err) << what;
  }
  EXPECT_EQ(testutil::ReadFile(log_path()), "");

  // The sub-command word is case-sensitive: "LOG" starts the desktop mode,
  // which runs until it is stopped.
  Outcome desktop = Ui({"LOG"}, 2s);
  EXPECT_TRUE(desktop.timed_out);
  EXPECT_NE(desktop.out.find("daemon - Starting Palvenor UI..."), std::string::npos) << desktop.out;
  EXPECT_NE(testutil::ReadFile(log_path()).find("Starting Palvenor UI..."), std::string::npos);
}

TEST_F(UiTest, ASecondInstanceGivesUpAfterThreeSeconds) {
  testutil::BackgroundProcess first({PALVENOR_UI_EXE}, Env(), root_.file("first.out"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return testutil::ReadFile(log_path()).find("Starting Palvenor UI...") != std::string::npos; }, 20s))
      << testutil::ReadFile(root_.file("first.out"));

  // "build" takes no lock and works beside it.
  EXPECT_EQ(Ui({"build"}).out, config::Build() + "\n");

  auto start = std::chrono::steady_clock::now();
  Outcome second = Ui({"open"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("[I] daemon - Already running: another instance of the app is already running"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Starting Palvenor UI"), std::string::npos);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);

  // In build mode no lock is taken: a second desktop process starts.
  Outcome beside = Ui({}, 2s, {std::string(kBuildModeEnv) + "=true"});
  EXPECT_TRUE(beside.timed_out);
  EXPECT_NE(beside.out.find("Starting Palvenor UI..."), std::string::npos) << beside.out;

  int status = first.Stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(EntryTest, OpenAnywhereAfterTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    bool open;
  };
  const Case cases[] = {
      {{"palvenor-ui"}, false},
      {{"palvenor-ui", "open"}, true},
      {{"palvenor-ui", "x", "open"}, true},
      {{"palvenor-ui", "OPEN"}, false},
      {{"open"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenRequested(c.args), c.open) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace palvenor::ui
