#include "intern/system/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::system {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ProcessRunnerTest, ArgumentsReachTheProgramUnchanged) {
  ProcessRunner runner;
  // printf repeats its format per argument; no shell expands any word.
  auto r = runner.Run({.argv = {"printf", "[%s]\n", "$(id)", "a b", "*", ";rm -rf /"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "[$(id)]\n[a b]\n[*]\n[;rm -rf /]\n");
}

TEST(ProcessRunnerTest, CapturesBothStreamsAndExitStatus) {
  ProcessRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  ASSERT_FALSE(r->status());
  EXPECT_EQ(r->status().error().text(), "exit status 3");

  auto checked = runner.RunChecked({.argv = {"sh", "-c", "echo 'File exists' >&2; exit 2"}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "exit status 2: File exists");
}

TEST(ProcessRunnerTest, FeedsStandardInput) {
  ProcessRunner runner;
  std::string big(300'000, 'z');  // larger than a pipe buffer
  auto r = runner.Run({.argv = {"wc", "-c"}, .input = big});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::stoul(r->out), big.size());
  // A child that ignores its input must not hurt the caller.
  auto r2 = runner.Run({.argv = {"true"}, .input = big});
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->ok());
}

TEST(ProcessRunnerTest, InheritedStreamsAreNotCaptured) {
  testutil::TempDir dir;
  const std::string file = dir.path() + "/seen";
  // Point this process's standard output at a file for the run; the child
  // writes there, not into the result.
  int saved = ::dup(1);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fflush(stdout);
  ::dup2(::fileno(f), 1);
  ProcessRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "echo shown; exit 4"}, .inherit_stdio = true});
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(testutil::ReadFile(file), "shown\n");
}

TEST(ProcessRunnerTest, TimeoutKillsTheChild) {
  ProcessRunner runner;
  auto start = std::chrono::steady_clock::now();
  auto r = runner.Run({.argv = {"sleep", "30"}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessRunnerTest, MissingProgramIsAnError) {
  ProcessRunner runner;
  auto r = runner.Run({.argv = {"palvenor-no-such-tool"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"palvenor-no-such-tool\": executable file not found in $PATH");
}

// A tool name is looked up on PATH once: later runs take the same file even
// when an earlier PATH entry gains a tool of that name; a file that has gone
// is looked up afresh.
TEST(ProcessRunnerTest, ToolPathIsResolvedOnceAndAgainWhenItHasGone) {
  testutil::TempDir tmp;
  const std::string first = tmp.path() + "/first", second = tmp.path() + "/second";
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  auto tool = [](const std::string& dir, const std::string& says) {
    const std::string path = dir + "/palvenor-path-probe";
    testutil::WriteFile(path, "#!/bin/sh\necho " + says + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  tool(second, "second");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (first + ":" + second + ":" + saved).c_str(), 1);
  ProcessRunner runner;
  auto said = [&]() -> std::string {
    auto r = runner.Run({.argv = {"palvenor-path-probe"}});
    return r ? r->out : r.error().text();
  };
  EXPECT_EQ(said(), "second\n");
  tool(first, "first");
  EXPECT_EQ(said(), "second\n");  // resolved once
  ASSERT_EQ(::unlink((second + "/palvenor-path-probe").c_str()), 0);
  EXPECT_EQ(said(), "first\n");  // gone: looked up again
  ASSERT_EQ(::unlink((first + "/palvenor-path-probe").c_str()), 0);
  EXPECT_EQ(said(), "exec: \"palvenor-path-probe\": executable file not found in $PATH");
  ::setenv("PATH", saved.c_str(), 1);
}

// A tool found on one PATH is looked up again when PATH changes: a fake tool
// put in front of the real one (as a test does) is the one that runs.
TEST(ProcessRunnerTest, ChangedPathFindsTheToolAfresh) {
  testutil::TempDir tmp;
  const std::string first = tmp.path() + "/first", second = tmp.path() + "/second";
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  for (const auto& [dir, says] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    const std::string path = dir + "/palvenor-path-probe";
    testutil::WriteFile(path, std::string("#!/bin/sh\necho ") + says + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ProcessRunner runner;
  auto said = [&]() -> std::string {
    auto r = runner.Run({.argv = {"palvenor-path-probe"}});
    return r ? r->out : r.error().text();
  };
  ::setenv("PATH", (second + ":" + saved).c_str(), 1);
  EXPECT_EQ(said(), "second\n");
  ::setenv("PATH", (first + ":" + second + ":" + saved).c_str(), 1);
  EXPECT_EQ(said(), "first\n");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(ProcessRunnerTest, ExtraEnvironmentOverrides) {
  ProcessRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "echo \"$PALVENOR_X\""}, .extra_env = {"PALVENOR_X=one two"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "one two\n");
}

TEST(ProcessRunnerTest, ChildSeesOnlyStandardDescriptors) {
  ProcessRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}});
  ASSERT_TRUE(r);
  // 0, 1, 2 and the directory ls opened for reading /proc/self/fd.
  EXPECT_EQ(r->out, "0 1 2 3 ");
}

// Waits for a child the caller reaps itself; its exit status, -1 when it
// was not an exit.
int WaitExit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartDetachedTest, ChildGetsNullInputTheGivenOutputAndOnlyStandardDescriptors) {
  testutil::TempDir dir;
  // A descriptor without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::setenv("PALVENOR_DROP_ME", "x", 1), 0);
  ASSERT_EQ(::setenv("PALVENOR_KEEP_ME", "y", 1), 0);
  const std::string script =
      "if read -r line; then echo input:data; else echo input:eof; fi; "
      "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
      "echo \"drop:${PALVENOR_DROP_ME-unset} keep:${PALVENOR_KEEP_ME-unset}\"; "
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
      "if [ \"$sid\" = \"$$\" ]; then echo session:own; else echo session:shared; fi; "
      "echo err >&2; exit 3";
  struct Case {
    bool new_session;
    const char* session;
  };
  for (const Case& c : {Case{true, "session:own"}, Case{false, "session:shared"}}) {
    std::string path = dir.path() + (c.new_session ? "/own" : "/shared");
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto pid = StartDetached(DetachedCommand{.argv = {"sh", "-c", script},
                                             .output_fd = out,
                                             .new_session = c.new_session,
                                             .unset_env = {"PALVENOR_DROP_ME", "PALVENOR_KEEP"},
                                             .reap = false});
    ::close(out);
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(WaitExit(*pid), 3);
    EXPECT_EQ(testutil::ReadFile(path),
              fmt::format("input:eof\n0 1 2 3 \ndrop:unset keep:y\n{}\nerr\n", c.session));
  }
  ::close(leaked);
  ::unsetenv("PALVENOR_DROP_ME");
  ::unsetenv("PALVENOR_KEEP_ME");
}

TEST(StartDetachedTest, ReapedChildLeavesNoZombie) {
  auto pid = StartDetached(DetachedCommand{.argv = {"true"}});
  ASSERT_TRUE(pid) << pid.error().text();
  // A zombie keeps its /proc entry until it is reaped.
  std::string proc = fmt::format("/proc/{}", *pid);
  for (int i = 0; i < 500 && ::access(proc.c_str(), F_OK) == 0; ++i) ::usleep(10'000);
  EXPECT_NE(::access(proc.c_str(), F_OK), 0) << proc << " still there";
}

TEST(StartDetachedTest, ProgramsThatCannotStart) {
  struct Case {
    DetachedCommand cmd;
    std::string error;
  };
  const Case cases[] = {
      {{.argv = {}}, "exec: no command"},
      {{.argv = {"palvenor-no-such-program"}}, "exec: \"palvenor-no-such-program\": executable file not found in $PATH"},
      // Without the PATH search a bare name is a path in the working directory.
      {{.argv = {"palvenor-no-such-program"}, .search_path = false},
       "fork/exec palvenor-no-such-program: no such file or directory"},
      {{.argv = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto pid = StartDetached(c.cmd);
    ASSERT_FALSE(pid) << c.error;
    EXPECT_EQ(pid.error().text(), c.error);
  }
  // A program path is used as it is, with or without the PATH search.
  for (bool search : {true, false}) {
    auto pid = StartDetached(DetachedCommand{.argv = {"/bin/sh", "-c", "exit 0"}, .search_path = search, .reap = false});
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(WaitExit(*pid), 0);
  }
  // The argument-vector form keeps the C library's text for the reason.
  auto old = StartDetached(std::vector<std::string>{"/nonexistent/prog"});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "fork/exec /nonexistent/prog: No such file or directory");
}

TEST(RecordingRunnerTest, RecordsAndAnswersByPrefix) {
  RecordingRunner rec;
  rec.OnOutput({"ip", "route"}, "default via 1.2.3.4\n");
  rec.OnOutput({"ip", "route", "del"}, "", 2);
  auto a = rec.Run({.argv = {"ip", "route", "show"}});
  auto b = rec.Run({.argv = {"ip", "route", "del", "10.0.0.0/8"}});
  auto c = rec.Run({.argv = {"nft", "list", "tables"}});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->out, "default via 1.2.3.4\n");
  EXPECT_EQ(b->exit_code, 2);
  EXPECT_TRUE(c->ok());
  EXPECT_THAT(rec.call_texts(), ElementsAre("ip route show", "ip route del 10.0.0.0/8", "nft list tables"));
}

}  // namespace
}  // namespace palvenor::system
