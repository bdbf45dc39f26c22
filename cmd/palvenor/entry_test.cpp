// The agent executable's command-line role: error printing and exit codes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Palvenor(const testutil::TempDir& root, std::vector<std::string> words, std::vector<std::string> env = {}) {
  // A root with an /etc, as every host has, so the machine identity is kept.
  ::mkdir((root.path() + "/etc").c_str(), 0755);
  std::vector<std::string> argv = {PALVENOR_EXE};
  argv.insert(argv.end(), words.begin(), words.end());
  system::ProcessRunner runner;
  env.push_back("PALVENOR_ROOT=" + root.path());
  auto r = runner.Run({.argv = argv, .timeout = std::chrono::seconds(60), .extra_env = env});
  EXPECT_TRUE(r) << r.error().text();
  return r ? Outcome{r->exit_code, r->out, r->err} : Outcome{-1, "", ""};
}

TEST(EntryTest, CommandErrorsPrintTwoLinesAndExitOne) {
  testutil::TempDir root;
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  const Case cases[] = {
      {{"FROB", "x"}, "Error: unknown command: frob"},
      {{"vers"}, "Error: ambiguous command 'vers': could be version, versions"},
      {{"completion", "fish"}, "Error: unsupported shell: fish (use 'bash', 'zsh', or 'install')"},
      {{"uiport", "8080"}, "Error: this command is only available on Kestrova devices"},
  };
  for (const auto& c : cases) {
    Outcome r = Palvenor(root, c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + "\nRun 'palvenor help' for usage.\n");
  }
}

TEST(EntryTest, InformationCommandsExitZero) {
  testutil::TempDir root;
  Outcome r = Palvenor(root, {"VER"});  // no daemon under this root
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Palvenor Client v")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (daemon not running)\n")) << r.out;
  r = Palvenor(root, {"lic"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Palvenor uses the following open-source components.")) << r.out;
  r = Palvenor(root, {"completion", "zsh"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("#compdef palvenor\n")) << r.out;
}

// GnuTLS comes in with libcurl's dependencies and is never used; its
// implicit start-up is left out through the executable's skip hook. The
// dynamic linker's own account shows where GnuTLS's call of the hook binds.
TEST(EntryTest, GnuTLSStartUpHookBindsToTheExecutable) {
  testutil::TempDir root;
  Outcome r = Palvenor(root, {"lic"}, {"LD_DEBUG=bindings"});
  EXPECT_EQ(r.code, 0) << r.err;
  if (r.err.find("libgnutls") == std::string::npos) GTEST_SKIP() << "GnuTLS is not loaded into the agent";
  std::string binding;
  for (size_t at = 0; at < r.err.size();) {
    size_t end = r.err.find('\n', at);
    if (end == std::string::npos) end = r.err.size();
    std::string_view line(r.err.data() + at, end - at);
    if (line.find("`_gnutls_global_init_skip'") != std::string_view::npos) binding = line;
    at = end + 1;
  }
  ASSERT_FALSE(binding.empty()) << "GnuTLS never looked the hook up";
  EXPECT_NE(binding.find("libgnutls"), std::string::npos) << binding;
  EXPECT_NE(binding.find(std::string(" to ") + PALVENOR_EXE + " "), std::string::npos) << binding;
}

TEST(EntryTest, HTTPTestServerEndsCleanlyOnSigterm) {
  testutil::TempDir root;
  ::mkdir((root.path() + "/etc").c_str(), 0755);
  // A free port: bound, noted and released.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string out = root.file("out");
  testutil::BackgroundProcess server({PALVENOR_EXE, "httptest", port}, {"PALVENOR_ROOT=" + root.path()}, out);
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(c);
        return ok;
      },
      std::chrono::seconds(20)));
  int status = server.Stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << testutil::ReadFile(out);
  EXPECT_TRUE(testutil::ReadFile(out).starts_with("Listening on :" + port + "\n")) << testutil::ReadFile(out);
}

TEST(EntryTest, LogFollowRefusesToFollowItsOwnOutput) {
  testutil::TempDir root;
  ::mkdir((root.path() + "/etc").c_str(), 0755);
  std::filesystem::create_directories(root.path() + "/var/log/palvenor");
  const std::string log = root.path() + "/var/log/palvenor/palvenor.log";
  testutil::WriteFile(log, "one\n");
  system::ProcessRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "\"$0\" log f >> \"$1\"", PALVENOR_EXE, log},
                       .timeout = std::chrono::seconds(30),
                       .extra_env = {"PALVENOR_ROOT=" + root.path()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "Error: not following " + log + ": standard output is that file\nRun 'palvenor help' for usage.\n");
}

TEST(EntryTest, HelpPrintsUsageAndExitsTwo) {
  testutil::TempDir root;
  Outcome r = Palvenor(root, {"help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("Palvenor Network Status\n")) << r.err;
}

TEST(EntryTest, RootWritesDefaultConfigurationUnderItsRoot) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "only a root process writes the default configuration";
  testutil::TempDir root;
  (void)Palvenor(root, {"help"});
  EXPECT_TRUE(testutil::Exists(root.path() + "/etc/palvenor/config.json"));
}

// A word that only reads, run in fresh roots: whatever a first start writes
// (as root: config.json and the machine identity) is whole before the
// process ends, no temporary file is left behind, and no store of the
// agent is opened (no peer-state file, no background saver). Many runs,
// eight at a time, because a background writer cut off at exit loses only
// some of the races.
TEST(EntryTest, ReadingWordLeavesOnlyWholeFiles) {
  constexpr int kThreads = 8, kRunsEach = 6, kRuns = kThreads * kRunsEach;
  std::vector<std::unique_ptr<testutil::TempDir>> roots(kRuns);
  std::vector<Outcome> outcomes(kRuns);
  for (auto& root : roots) root = std::make_unique<testutil::TempDir>();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t * kRunsEach; i < (t + 1) * kRunsEach; ++i) {
          // The sanitizer's leak check at exit would give a background
          // writer the time to finish: the process ends as a release
          // build's does.
          outcomes[i] = Palvenor(*roots[i], {"version"}, {"ASAN_OPTIONS=detect_leaks=0"});
        }
      });
    }
  }
  int peer_state_files = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const std::string root = roots[i]->path();
    EXPECT_EQ(outcomes[i].code, 0) << outcomes[i].err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      const std::string path = entry.path().string();
      EXPECT_FALSE(name.starts_with(".tmp")) << "temporary file left: " << path;
      if (!entry.is_regular_file()) continue;
      const std::string text = testutil::ReadFile(path);
      EXPECT_FALSE(text.empty()) << "empty file: " << path;
      if (name.ends_with(".json")) {
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << "not whole JSON: " << path;
      }
    }
    if (testutil::Exists(root + "/etc/palvenor/peer-state.json")) ++peer_state_files;
    if (testutil::IsRoot()) {
      EXPECT_TRUE(testutil::Exists(root + "/etc/palvenor/config.json"));
    }
  }
  // The peer states belong to the daemon's agent: a reading word neither
  // opens nor writes them.
  EXPECT_EQ(peer_state_files, 0);
}

}  // namespace
}  // namespace palvenor
