/*
 * Tests the unit text, the systemctl calls and the action handling in three widening steps. The
 * unit text is compared with a golden copy and given to the real systemd tools where they are
 * installed. The manager then runs against a shell script placed first on PATH, which records its
 * arguments. The action handling uses in-memory fakes that record the calls made to them, so
 * neither the host's services nor its unit files are changed.
 */
#include "cmd/palvenor/daemon/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/logging/logging.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written out in full instead of being built from the service constants, so a change of any line
// or name in the unit shows up as a difference.
const char* kGoldenUnit =
    "[Unit]\n"
    "Description=Palvenor WireGuard Agent\n"
    "ConditionFileIsExecutable=/usr/bin/palvenor\n"
    "Requires=network-online.target\n"
    "After=network-online.target syslog.target\n"
    "Wants=network-online.target\n"
    "StartLimitIntervalSec=5\n"
    "StartLimitBurst=10\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/bin/palvenor\n"
    "Restart=on-failure\n"
    "RestartSec=120\n"
    "SuccessExitStatus=1 2 8\n"
    "LimitNOFILE=65536\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(UnitTextTest, Golden) { EXPECT_EQ(UnitText("/usr/bin/palvenor"), kGoldenUnit); }

TEST(UnitTextTest, SystemdAcceptsIt) {
  if (!system::LookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  testutil::TempDir tmp;
  // A real executable for ExecStart, so verify checks only the unit.
  std::string exe = tmp.file("palvenor");
  // The unit names its program in ExecStart and in a condition, so a harmless program that is
  // really there stands in for the agent.
  fs::copy_file("/bin/true", exe);
  std::string unit = tmp.file("palvenor.service");
  testutil::WriteFile(unit, UnitText(exe));
  system::ProcessRunner runner;
  auto r = runner.Run({.argv = {"systemd-analyze", "verify", unit}, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().text();
  // verify reports unknown keys on standard error and still exits 0.
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0) << r->out;
}

// Checks that the [Install] section works: WantedBy=multi-user.target must turn into a link in
// multi-user.target.wants.
TEST(UnitTextTest, EnablesUnderAnotherRoot) {
  if (!system::LookPath("systemctl")) GTEST_SKIP() << "systemctl is not installed";
  testutil::TempDir tmp;
  fs::create_directories(tmp.path() + "/etc/systemd/system");
  testutil::WriteFile(tmp.path() + "/etc/systemd/system/palvenor.service", UnitText("/usr/bin/palvenor"));
  system::ProcessRunner runner;
  // With --root systemctl works on the files below that directory, so no running systemd is needed
  // and the host stays untouched.
  auto r = runner.Run({.argv = {"systemctl", "--root=" + tmp.path(), "enable", "palvenor.service"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/etc/systemd/system/multi-user.target.wants/palvenor.service"));
}

// A fake systemctl on PATH that logs its words and answers is-active from a
// file.
class FakeSystemctl : public ::testing::Test {
 protected:
  // Builds the script and puts its directory in front of the old PATH, which stays in place
  // because the script itself needs cat.
  FakeSystemctl() {
    fs::create_directories(tmp_.path() + "/bin");
    fs::create_directories(tmp_.path() + "/etc");
    // Each call appends its arguments as one line to "calls". is-active prints the "state" file
    // and exits 0; other words exit with the number in "rc", or 0 when that file does not exist.
    std::string script = "#!/bin/sh\necho \"$*\" >> " + tmp_.file("calls") +
                         "\nif [ \"$1\" = is-active ]; then cat " + tmp_.file("state") +
                         "; exit 0; fi\nexit $(cat " + tmp_.file("rc") + " 2>/dev/null || echo 0)\n";
    testutil::WriteFile(tmp_.file("bin/systemctl"), script);
    ::chmod(tmp_.file("bin/systemctl").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tmp_.file("bin") + ":" + old_path_).c_str(), 1);
    SetState("active");
    unit_ = tmp_.file("etc/palvenor.service");
  }
  // The body runs before the members are destroyed, so PATH stops naming the temporary directory
  // before that directory goes away.
  ~FakeSystemctl() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The added newline imitates real systemctl output and makes Query trim it.
  void SetState(const std::string& s) { testutil::WriteFile(tmp_.file("state"), s + "\n"); }
  std::string Calls() { return testutil::ReadFile(tmp_.file("calls")); }

  testutil::TempDir tmp_;
  std::string old_path_;
  std::string unit_;
};

TEST_F(FakeSystemctl, StatusMapping) {
  SystemdManager m(unit_, "/usr/bin/palvenor");
  // The state file already says "active" here, so kUnknown can only come from the missing unit
  // file.
  EXPECT_EQ(*m.Query(), ServiceStatus::kUnknown);  // no unit file
  // Any content will do, since Query looks only at whether the file exists.
  testutil::WriteFile(unit_, "x");
  struct Case {
    const char* state;
    ServiceStatus want;
  };
  for (const auto& c : {Case{"active", ServiceStatus::kRunning}, Case{"inactive", ServiceStatus::kStopped},
                        Case{"failed", ServiceStatus::kStopped}, Case{"bogus", ServiceStatus::kUnknown}}) {
    SetState(c.state);
    EXPECT_EQ(*m.Query(), c.want) << c.state;
  }
}

TEST_F(FakeSystemctl, InstallWritesUnitEnablesAndReloads) {
  SystemdManager m(unit_, "/usr/bin/palvenor");
  ASSERT_TRUE(m.Install());
  EXPECT_EQ(testutil::ReadFile(unit_), UnitText("/usr/bin/palvenor"));
  // Fixes the order as well as the words: enable comes first and the reload second.
  EXPECT_EQ(Calls(), "enable palvenor.service\ndaemon-reload\n");
  // The first call left the unit file behind, so this one must be refused before it writes
  // anything.
  auto again = m.Install();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("already exists"));
  ASSERT_TRUE(m.Uninstall());
  EXPECT_FALSE(testutil::Exists(unit_));
  auto gone = m.Uninstall();
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), HasSubstr("does not exist"));
}

// Records each call and returns preset results. Query ignores the calls made before it and answers
// the status field, so a test chooses the label that Control ends with.
class FakeManager : public ServiceManager {
 public:
  Status Install() override { return Record("install", install_error); }
  Status Uninstall() override { return Record("uninstall", uninstall_error); }
  Status Start() override { return Record("start", ""); }
  Status Stop() override { return Record("stop", stop_error); }
  Status Restart() override { return Record("restart", ""); }
  Result<ServiceStatus> Query() override {
    calls.push_back("status");
    return status;
  }
  // An empty error text stands for success.
  Status Record(const std::string& what, const std::string& err) {
    calls.push_back(what);
    if (err.empty()) return {};
    return Fail(err);
  }
  std::vector<std::string> calls;
  ServiceStatus status = ServiceStatus::kRunning;
  std::string install_error, uninstall_error, stop_error;
};

// Walks one set of fakes through the actions in sequence. The notice count and the log lines add
// up across the steps, so adding or moving a step changes the later expectations.
TEST(ServiceControlTest, ActionTable) {
  std::vector<std::string> lines;
  logging::UpdateSettings("debug", {});
  // Cuts the first 24 characters, which leaves each line from the space before its level mark on
  // and makes it comparable. Debug level is needed because two of the three expected lines are
  // debug lines.
  logging::SetSink([&](std::string_view l) { lines.push_back(std::string(l.substr(24))); });
  FakeManager m;
  int notices = 0;
  std::ostringstream out;
  ControlDeps deps{&m, nullptr, [&] { ++notices; }, &out};

  m.install_error = "Init already exists: /etc/systemd/system/palvenor.service";
  EXPECT_EQ(*Control({"INSTALL"}, deps), "Running");
  m.uninstall_error = "Init does not exist: x";
  m.status = ServiceStatus::kUnknown;
  EXPECT_EQ(*Control({"uninstall"}, deps), "Unknown");
  m.stop_error = "exit status 5";
  m.status = ServiceStatus::kStopped;
  EXPECT_EQ(*Control({"Stop"}, deps), "Stopped");
  // Install, uninstall and stop all failed, yet each sent its notice.
  EXPECT_EQ(notices, 3);
  EXPECT_EQ(*Control({"status"}, deps), "Stopped");
  EXPECT_EQ(*Control({"sync"}, deps), "");
  // Of the two calls since then only "sync" sends a notice; "status" just reads.
  EXPECT_EQ(notices, 4);
  // "enable" is a systemctl word but no action here, so it prints the usage and still answers the
  // label.
  EXPECT_EQ(*Control({"enable"}, deps), "Stopped");
  EXPECT_EQ(out.str(), "usage: palvenor [action]\nvalid actions: start, stop, status, restart, install, uninstall\n");
  // The sink refers to the local list of lines, so it must be removed before the test returns.
  logging::SetSink(nullptr);
  EXPECT_THAT(lines, ElementsAre(" [D] daemon - Service already exists, will be reinstalled\n",
                                 " [D] daemon - Service does not exist, nothing to uninstall\n",
                                 " [W] daemon - Service control 'stop': exit status 5\n"));
}

// Its WaitForStop returns at once, so a run goes straight through without a signal; the recorded
// calls show the order.
class FakeBody : public ServiceBody {
 public:
  Status Start() override {
    calls.push_back("start");
    return start_result;
  }
  void WaitForStop() override { calls.push_back("wait"); }
  Status Stop() override {
    calls.push_back("stop");
    return {};
  }
  std::vector<std::string> calls;
  Status start_result;
};

TEST(ServiceControlTest, RunStartsWaitsAndStops) {
  FakeManager m;
  FakeBody body;
  ControlDeps deps{&m, &body, nullptr, nullptr};
  EXPECT_EQ(*Control({}, deps), "");
  EXPECT_THAT(body.calls, ElementsAre("start", "wait", "stop"));
  body.calls.clear();
  // From here on Start fails, and Control must hand that error back without waiting or stopping.
  body.start_result = Fail("another Palvenor agent is already running (port 51820 in use) - stop it with 'palvenor agent stop'");
  auto r = Control({"run"}, deps);
  ASSERT_FALSE(r);
  EXPECT_THAT(body.calls, ElementsAre("start"));
}

TEST(RoleTest, InteractiveUnlessStartedAsTheService) {
  // Both lambdas copy the parameters, since the returned ServiceEnv is used after this helper has
  // ended.
  auto env = [](bool booted, std::string unit) {
    return ServiceEnv{[=] { return booted; }, [=] { return unit; }};
  };
  // The unit name matches, but without systemd running it is not even looked at.
  EXPECT_TRUE(IsInteractive(env(false, "palvenor.service")));  // no service manager
  EXPECT_TRUE(IsInteractive(env(true, "session-3.scope")));    // a terminal
  EXPECT_TRUE(IsInteractive(env(true, "")));
  EXPECT_FALSE(IsInteractive(env(true, "palvenor.service")));
  // Both functions are empty here, which must lead to an answer and not to a call of an empty
  // function.
  EXPECT_TRUE(IsInteractive(ServiceEnv{}));
}

}  // namespace
}  // namespace palvenor::daemon
