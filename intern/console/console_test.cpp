#include "intern/console/console.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::console {
namespace {

using namespace std::chrono_literals;

TEST(YesNoToBoolTest, Words) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {{"  Enabled  ", true}, {"EN", true},   {"y", true},     {"up", true},   {"1", true},
                        {"Off", false},        {"dis", false}, {"DOWN", false}, {"0", false},   {"inactive", false}};
  for (const auto& c : cases) {
    auto v = YesNoToBool(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  auto bad = YesNoToBool(" maybe ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid input:  maybe ");
}

TEST(EllipsisTest, Widths) {
  EXPECT_EQ(Ellipsis("  abcdef  ", 4), "abc\u2026");
  EXPECT_EQ(Ellipsis("  abcdef  ", 6), "abcdef");
  EXPECT_EQ(Ellipsis("a bcd", 3), "a \u2026");
  EXPECT_EQ(Ellipsis("\u00e9t\u00e9s!", 3), "\u00e9t\u2026");  // counts characters, not bytes
  EXPECT_EQ(Ellipsis("x", 1), "x");
}

TEST(TimeagoTest, Ranges) {
  Time now = Time::FromCivil(2026, 3, 20, 12, 0, 0);
  auto ago = [&](Duration d) { return Timeago(now.Add(-d), now); };
  EXPECT_EQ(Timeago(Time(), now), "-");
  EXPECT_EQ(ago(59400ms), "59s ago");
  EXPECT_EQ(ago(59500ms), "1:00 ago");
  EXPECT_EQ(ago(30min + 5s), "30:05 ago");
  EXPECT_EQ(ago(3h), "3h ago");
  EXPECT_EQ(ago(11h + 59min), "11h ago");
  EXPECT_EQ(ago(13h), "yesterday");
  EXPECT_EQ(ago(35h), "yesterday");
  EXPECT_EQ(ago(36h), "2d ago");
  EXPECT_EQ(ago(24h * 6), "6d ago");
  EXPECT_EQ(ago(24h * 10), "2026-03-10");
  EXPECT_EQ(ago(-30s), "-30s ago");
  EXPECT_EQ(ago(-13h), "negative?");
  // The date is the one of t's own zone.
  Time late_local = Time::FromCivil(2026, 3, 1, 23, 30, 0, 0, 2 * 3600);
  EXPECT_EQ(Timeago(late_local, now), "2026-03-01");
}

TEST(ErrorMatchTest, CaseInsensitiveParts) {
  Error e = Wrap("dial unix /tmp/palvenor-client.sock", Error("Connection Refused"));
  EXPECT_TRUE(ErrorMatch(&e, {"connection refused"}));
  EXPECT_TRUE(ErrorMatch(&e, {"nope", "CLIENT.SOCK"}));
  EXPECT_FALSE(ErrorMatch(&e, {"no such file or directory"}));
  EXPECT_FALSE(ErrorMatch(nullptr, {"connection refused"}));
}

TEST(LabelTest, Tables) {
  EXPECT_EQ(FoundLabel(false), "not found");
  EXPECT_EQ(RunningLabel(true), "Running");
  EXPECT_EQ(ConnectedLabel(false), "Offline");
  EXPECT_EQ(EnabledLabel(false), "Disabled");
  EXPECT_EQ(YNLabel(true), "Y");
}

TEST(InputTextTest, TypedAheadLinesStayBuffered) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string typed = "  alice \nsecond line\nunfinished";
  ASSERT_EQ(::write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(p[1]);
  LineReader reader(p[0]);
  std::ostringstream out;
  EXPECT_EQ(InputText("User", reader, out), "alice");
  EXPECT_EQ(InputText("Next", reader, out), "second line");
  EXPECT_EQ(InputText("Last", reader, out), "unfinished");
  EXPECT_EQ(out.str(), "User:Next:Last:EOF\n");
  ::close(p[0]);
}

TEST(InputPassTest, NotATerminalReadsOneLine) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.file("in"), " secret \nnext\n");
  int fd = ::open(tmp.file("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::ostringstream out;
  EXPECT_EQ(InputPass("Password", fd, out), "secret");
  EXPECT_EQ(out.str(), "Password:\n");  // the answer is never written back
  ::close(fd);
  // A closed descriptor is an error: said, and no password.
  out.str("");
  EXPECT_EQ(InputPass("Password", fd, out), "");
  EXPECT_EQ(out.str(), "Password:bad file descriptor\n");
}

TEST(InputPassTest, EchoIsOffWhileReadingAndRestoredAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::ostringstream out;
  std::string got;
  std::thread reader([&] { got = InputPass("Password", slave, out); });
  // Wait until echo is switched off, then type.
  termios t{};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    if ((t.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
  reader.join();
  EXPECT_EQ(got, "hunter2");
  EXPECT_EQ(out.str(), "Password:\n");
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  // Nothing typed was echoed back to the terminal.
  char buf[64];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_TRUE(n <= 0 || std::string(buf, static_cast<size_t>(n)).find("hunter2") == std::string::npos);
  ::close(master);
  ::close(slave);
}

TEST(InputPassTest, CtrlCRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    std::ostringstream sink;
    InputPass("Password", slave, sink);
    ::_exit(0);
  }
  termios t{};
  for (int i = 0; i < 300; ++i) {
    tcgetattr(slave, &t);
    if ((t.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(t.c_lflag & ECHO, 0u);
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C on the terminal
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
}

TEST(SudoTest, FakeSudoReceivesAbsoluteExeAndWordsUnchanged) {
  testutil::TempDir tmp;
  std::string record = tmp.file("args");
  std::string fake = tmp.file("sudo");
  testutil::WriteFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$SUDO_RECORD\"; done\nexit 0\n");
  ::chmod(fake.c_str(), 0755);
  std::string path = tmp.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  system::ProcessRunner runner;
  auto r = runner.Run({.argv = {SUDO_PROBE, "routes", "$(id)", "a b", "*"},
                       .extra_env = {"PATH=" + path, "SUDO_RECORD=" + record}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_EQ(testutil::ReadFile(record), std::string("--\n") + SUDO_PROBE + "\nroutes\n$(id)\na b\n*\n");

  // sudo gets no descriptor beyond the standard three and the default
  // signal dispositions, whatever the caller had.
  testutil::WriteFile(fake,
                      "#!/bin/sh\n[ -e /proc/$$/fd/3 ] && echo fd3 >> \"$SUDO_RECORD\"\n"
                      "v=$(awk '/^SigIgn/{print $2}' /proc/$$/status)\n"
                      "[ $((0x$v & 0x4000)) -ne 0 ] && echo SIGTERM >> \"$SUDO_RECORD\"\necho done >> \"$SUDO_RECORD\"\n");
  testutil::WriteFile(record, "");
  r = runner.Run({.argv = {SUDO_PROBE, "x"}, .extra_env = {"PATH=" + path, "SUDO_RECORD=" + record}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_EQ(testutil::ReadFile(record), "done\n");

  // A failing sudo ends the run with status 1 and says why.
  testutil::WriteFile(fake, "#!/bin/sh\nexit 3\n");
  r = runner.Run({.argv = {SUDO_PROBE, "x"}, .extra_env = {"PATH=" + path}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->out, "Error executing command: exit status 3\n");
}

TEST(IsElevatedTest, MatchesRealUser) {
  auto v = IsElevated();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ::getuid() == 0);
}

}  // namespace
}  // namespace palvenor::console
