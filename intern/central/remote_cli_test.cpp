/*
 * Follows a command text from the server through its stages: record parsing, line filtering, the
 * port check, building the argument vector and a real detached run. The parsing, filter and
 * argument tests call the functions directly and compare values or captured log lines. The
 * DetachedRun tests put a fake `palvenor` first on PATH and read what it wrote to a calls file and
 * to the agent's log. The child runs on after the start call has returned, so these tests poll
 * files for its results.
 */
#include "intern/central/remote_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "intern/central/test_support.h"
#include "intern/paths/paths.h"
#include "intern/testutil/testutil.h"

namespace palvenor::central {
namespace {

using testing::Captured;

// Each row gives a text and the fields of its first record. In the second row the quoted comma
// stays inside its field, and the blank after the separator belongs to the next one, giving `
// log`. In the fourth, the second line `c,d` is left unread.
TEST(RemoteCLIParse, CommaSeparatedRecord) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"log 200,agent restart", {"log 200", "agent restart"}},
      {R"("upgrade, latest", log)", {"upgrade, latest", " log"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {"a,b\nc,d", {"a", "b"}},
      {" , ", {" ", " "}},
      {"\"multi\nline\",x", {"multi\nline", "x"}},
  };
  for (const auto& c : cases) {
    auto got = ParseCSVRecord(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // In order: no record at all, a quote inside an unquoted field, a quoted field that is never
  // closed, and text after a closing quote.
  for (const char* bad : {"", "log \"x\"", "\"open", "\"a\"b"}) EXPECT_FALSE(ParseCSVRecord(bad)) << bad;
}

// Rows are filtered one at a time. `upgrade *` and the `configserver` row with `~` and quotes are
// accepted although a shell would treat those characters specially: the words reach the program
// without being parsed.
TEST(RemoteCLIFilter, CaseTable) {
  struct Case {
    const char* line;
    // Matched as a substring, so a row may leave out the end of the message.
    const char* want_log;  // nullptr: accepted
  } cases[] = {
      {"log 200", nullptr},
      {"  agent restart  ", nullptr},
      {"agent stop", "rejected agent command (only restart allowed): agent stop"},
      {"agent", "rejected agent command (only restart allowed): agent"},
      {"tunnel start", nullptr},
      {"tunnel stop", "rejected tunnel command (only start allowed): tunnel stop"},
      {"wgport", "rejected wgport command (needs 'auto' or a port number): wgport"},
      {"wgport 70000", "rejected wgport command (needs 'auto' or a port number): wgport 70000"},
      {"wgport 0", "rejected wgport command"},
      {"wgport auto", nullptr},
      {"wgport 443", nullptr},
      {"mtu", "rejected mtu command (needs 'default' or a value): mtu"},
      {"mtu 1500", "rejected mtu command (mtu must be 1280 to 1420, or 'default'): mtu 1500"},
      {"mtu default", nullptr},
      {"mtu AUTO", nullptr},
      {"mtu 1400", nullptr},
      {"upgrade; rm -rf /", "rejected command with shell chars: upgrade; rm -rf /"},
      {"log $(id)", "rejected command with shell chars"},
      {"log a|b", "rejected command with shell chars"},
      {"log `id`", "rejected command with shell chars"},
      {"log a\nb", "rejected command with shell chars"},
      {"log {a}", "rejected command with shell chars"},
      {"log a>b", "rejected command with shell chars"},
      {"log a\\b", "rejected command with shell chars"},
      {"log !x", "rejected command with shell chars"},
      {"Upgrade latest", "rejected disallowed command: Upgrade latest"},
      // Control characters from the server are escaped in the log line.
      {"stat\x1bus\x07 x", "rejected disallowed command: stat\\x1bus\\x07 x"},
      {"agent \x1b\x7f", "rejected agent command (only restart allowed): agent \\x1b\\x7f"},
      {"status", "rejected disallowed command: status"},
      {"upgrade *", nullptr},
      {"configserver ~ 'x' \"y\"", nullptr},
      {"autostart on", nullptr},
      {"retest", nullptr},
      {"log follow", "rejected log command that follows the log: log follow"},
      {"log 50 F", "rejected log command that follows the log"},
      {"log level debug", nullptr},
      {"log area follow", nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a message from an earlier row from satisfying this one.
    Captured log;
    log.Start();
    auto got = filterRemoteCommands({c.line});
    if (c.want_log == nullptr) {
      ASSERT_EQ(got.size(), 1u) << c.line << "\n" << log.All();
      // Blanks at the ends go and inner ones stay: `  agent restart  ` must come back as `palvenor
      // agent restart`.
      std::string trimmed(c.line);
      trimmed.erase(0, trimmed.find_first_not_of(' '));
      trimmed.erase(trimmed.find_last_not_of(' ') + 1);
      EXPECT_EQ(got[0], "palvenor " + trimmed);
    } else {
      EXPECT_TRUE(got.empty()) << c.line;
      EXPECT_TRUE(log.Has(c.want_log)) << c.line << "\n" << log.All();
    }
    // The capture ends with this iteration, so the sink is reset while it still exists.
    logging::SetSink(nullptr);
  }
  EXPECT_TRUE(filterRemoteCommands({"", "   "}).empty());
  // A rejected line is dropped without stopping the lines after it.
  EXPECT_EQ(filterRemoteCommands({"log 200", "status", "agent restart"}),
            (std::vector<std::string>{"palvenor log 200", "palvenor agent restart"}));
}

// Both limits are tried from each side: 1 and 65535 pass, 0 and 65536 fail. `auto` must match in
// exact case, unlike the `mtu AUTO` accepted by the filter.
TEST(RemoteCLIFilter, PortArgs) {
  for (const char* ok : {"auto", "1", "443", "65535"}) EXPECT_TRUE(isPortArg(ok)) << ok;
  for (const char* bad : {"", "0", "65536", "Auto", "-1", "+5", "44 3", "123456"}) EXPECT_FALSE(isPortArg(bad)) << bad;
}

TEST(RemoteCLIArgv, LoginShellWithCountedWords) {
  // Eleven entries follow from 3 for the shell, 1 for the script, 1 for `palvenor`, and 3 for each
  // line (the count 2 and its two words).
  auto argv = DetachedArgv({"palvenor log 200", "palvenor configserver $HOME"});
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3), (std::vector<std::string>{"bash", "-l", "-c"}));
  // With `-c` the shell takes the first word after the script as $0. `palvenor` fills that place,
  // so the first count arrives as $1.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
            (std::vector<std::string>{"palvenor", "2", "log", "200", "2", "configserver", "$HOME"}));
  EXPECT_EQ(argv[3].find("$HOME"), std::string::npos) << "words never enter the script";
}

// A fake `palvenor` on PATH records its words, session and open
// descriptors; the runner starts it without a login shell (a login shell
// would reset PATH).
class DetachedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must be set before GetPaths is read, because the log path is derived from it.
    paths::SetPathsRoot(dir_.path());
    log_path_ = paths::GetPaths().LogFile;
    ::mkdir((dir_.path() + "/var").c_str(), 0755);
    ::mkdir((dir_.path() + "/var/log").c_str(), 0755);
    ::mkdir((dir_.path() + "/var/log/palvenor").c_str(), 0755);
    // The log file has to exist before a run, since the start code appends to it but does not
    // create it.
    testutil::WriteFile(log_path_, "");
    bin_ = dir_.path() + "/bin";
    ::mkdir(bin_.c_str(), 0755);
    out_ = dir_.file("calls");
    // One run appends a record of three lines: the words, each in its own brackets so that word
    // boundaries show; the session id (field 6 of the stat file) with the pid; and the descriptors
    // of the script and its parent, joined into one line. The last echo lies outside the
    // redirected group and goes to standard output, which should end up in the agent's log.
    std::string script = "#!/bin/bash\n"
                         "{ printf 'call'; for w in \"$@\"; do printf ' <%s>' \"$w\"; done; printf '\\n';\n"
                         "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\";\n"
                         "  echo \"fds=$(ls -l /proc/$$/fd /proc/$PPID/fd | tr '\\n' ' ')\"; } >> '" + out_ + "'\n"
                         "echo \"fake palvenor ran $1\"\n";
    testutil::WriteFile(bin_ + "/palvenor", script);
    ::chmod((bin_ + "/palvenor").c_str(), 0755);
    // Kept for TearDown, because PATH belongs to the whole test process.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    log_.Start();
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    logging::SetSink(nullptr);
  }
  // Waits until the calls file holds n whole calls. A call's record ends
  // with its complete "fds=" line (never the file's first line); counting
  // those, not the word "call", matters because the descriptor listing
  // names the file "calls" itself.
  std::string WaitCalls(int n) {
    // Gives up after 400 rounds of 25 ms, about ten seconds. The partial text is then returned,
    // and the caller's own checks fail on it.
    for (int i = 0; i < 400; ++i) {
      std::string s = testutil::ReadFile(out_);
      int done = 0;
      for (size_t p = s.find("\nfds="); p != std::string::npos; p = s.find("\nfds=", p + 1)) {
        // p stands on the line break before `fds=`, so the search for the closing one starts a
        // character later.
        if (s.find('\n', p + 1) != std::string::npos) ++done;  // the whole line is there
      }
      if (done >= n) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return testutil::ReadFile(out_);
  }

  testutil::TempDir dir_;
  std::string log_path_, bin_, out_, old_path_;
  Captured log_;
  const RemoteCLIOptions plain_shell_{.shell = {"bash", "-c"}};
};

// Four lines go in and `status` is refused, so three calls are expected.
TEST_F(DetachedRun, WordsUnchangedInOrderInNewSessionWithoutInheritedDescriptors) {
  // A descriptor without close-on-exec that the child must not inherit.
  testutil::WriteFile(dir_.file("leak-marker"), "x");
  int leak = ::open(dir_.file("leak-marker").c_str(), O_RDONLY);
  // Descriptors 0 to 2 are the ones the child does receive, so the marker must lie above them to
  // prove anything.
  ASSERT_GE(leak, 3);
  auto pid = RunDetachedCLI({"log 200", "status", "configserver * ~ 'q' \"d\" -x", "agent restart"}, plain_shell_);
  ::close(leak);
  ASSERT_TRUE(pid) << pid.error().text();
  std::string calls = WaitCalls(3);
  EXPECT_NE(calls.find("call <log> <200>\n"), std::string::npos) << calls;
  // An expanded `*` or `~`, or a stripped quote, would change this record.
  EXPECT_NE(calls.find("call <configserver> <*> <~> <'q'> <\"d\"> <-x>\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("call <agent> <restart>\n"), std::string::npos) << calls;
  // Every run appends to the same file, so position in it shows the order of the runs.
  EXPECT_LT(calls.find("<log>"), calls.find("<configserver>"));
  EXPECT_LT(calls.find("<configserver>"), calls.find("<agent>"));
  // The shell that runs the lines leads its own session.
  std::string sid = "sid=" + std::to_string(*pid) + " ";
  // A session leader's pid is also its session id. The blank at the end of the searched text keeps
  // pid 12 from matching `sid=123`.
  EXPECT_NE(calls.find(sid), std::string::npos) << calls << " want " << sid;
  EXPECT_EQ(calls.find("sid=" + std::to_string(::getsid(0)) + " "), std::string::npos);
  // Neither the running command nor the shell that runs the lines holds the
  // daemon's descriptor.
  EXPECT_NE(calls.find("fds="), std::string::npos);
  // The listing shows the file behind each descriptor, so an inherited one would reveal the
  // marker's name.
  EXPECT_EQ(calls.find("leak-marker"), std::string::npos) << calls;
  EXPECT_TRUE(log_.Has("executing: palvenor log 200; palvenor configserver * ~ 'q' \"d\" -x; palvenor agent restart"));
  EXPECT_TRUE(log_.Has(fmt::format("started (detached pid={})", *pid)));
  // The output is appended to the agent's log file.
  for (int i = 0; i < 100 && testutil::ReadFile(log_path_).find("ran agent") == std::string::npos; ++i) {
    // The fake writes its call record before it prints to standard output, so the log may lag
    // behind WaitCalls. This waits up to two seconds more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(testutil::ReadFile(log_path_).find("fake palvenor ran log"), std::string::npos);
}

TEST_F(DetachedRun, NothingAcceptedAndFollowRefused) {
  // The follow words are refused in short form, in capitals and after a line count.
  auto r = RunDetachedCLI({"log f", "log 20 FOLLOW", "agent stop"}, plain_shell_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no valid commands to execute");
  // Two blank fields count as received, yet the filter drops both, so nothing is started.
  executeRemoteCLI(" , ", plain_shell_);
  EXPECT_TRUE(log_.Has("received 2 command(s) from server"));
  EXPECT_TRUE(log_.Has("no valid commands to execute"));
  // The quote inside an unquoted field fails the parse before any filtering.
  executeRemoteCLI("log \"x", plain_shell_);
  EXPECT_TRUE(log_.Has("failed to parse:"));
}

// SetUp created the log file, so it is removed first. The command must still run, with a warning,
// and the file must not reappear.
TEST_F(DetachedRun, MissingLogFileLosesOutputOnly) {
  ::unlink(log_path_.c_str());
  auto pid = RunDetachedCLI({"retest"}, plain_shell_);
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_NE(WaitCalls(1).find("call <retest>"), std::string::npos);
  EXPECT_TRUE(log_.Has("stdout redirect unavailable ("));
  EXPECT_FALSE(testutil::Exists(log_path_));
}

}  // namespace
}  // namespace palvenor::central
