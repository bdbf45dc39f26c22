#include "cmd/palvenor/daemon/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/instance.h"
#include "cmd/palvenor/daemon/task_running.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/app_state.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// A program whose collaborators are fakes: host commands are recorded, not
// run, and every path lies in a temporary root.
class DaemonProgramTest : public ::testing::Test {
 protected:
  DaemonProgramTest() {
    ::mkdir((tmp_.path() + "/etc").c_str(), 0755);
    ::mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    config::SetPathsRoot(tmp_.path());
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    logging::SetOutputForTesting([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(l.substr(24)));
    });
    logging::UpdateSettings("debug", {});
    options_.host_api_port = 0;
    options_.tunnel_id_port = 0;
    options_.agent_socket = tmp_.path() + "/tmp/palvenor-agent.sock";
    options_.limits.get = [](rlimit* r) {
      *r = rlimit{65536, 65536};
      return 0;
    };
    options_.wait_for_network = [](int) { return true; };
    options_.stop_tunnel = [this] { Record("stop tunnel"); };
  }
  ~DaemonProgramTest() override {
    logging::SetOutputForTesting(nullptr);
    system::SetRunner(nullptr);
  }
  void Record(const std::string& what) {
    std::lock_guard lock(mu_);
    events_.push_back(what);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testutil::TempDir tmp_;
  std::shared_ptr<system::RecordingRunner> runner_;
  ProgramOptions options_;
  std::mutex mu_;
  std::vector<std::string> events_, lines_;
};

TEST_F(DaemonProgramTest, StartServesThenStopTearsDownInOrder) {
  std::promise<void> first_pass;
  std::atomic<int> passes{0};
  options_.sync_pass = [&]() -> Status {
    if (++passes == 1) first_pass.set_value();
    Record("pass");
    return {};
  };
  Program program(options_);
  ASSERT_TRUE(program.Start());
  ASSERT_EQ(first_pass.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testutil::Exists(options_.agent_socket));
  EXPECT_EQ(CurrentProgram(), &program);

  ASSERT_TRUE(program.Stop());
  EXPECT_EQ(CurrentProgram(), nullptr);
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
  EXPECT_EQ(events(), (std::vector<std::string>{"pass", "stop tunnel"}));
  EXPECT_EQ(stores::GetAppStateManager().GetState().Agent, "Stopped");
  auto l = lines();
  EXPECT_THAT(l, Contains(" [I] startup - Service ready\n"));
  EXPECT_THAT(l, Contains(" [D] startup - shutdown - system - executing graceful shutdown\n"));
  EXPECT_THAT(l, Contains(" [I] startup - Palvenor Agent stopped\n"));
  // A second stop changes nothing.
  EXPECT_TRUE(program.Stop());
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(DaemonProgramTest, StopWaitsForARunningPassThenForcesAhead) {
  std::promise<void> in_pass;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  options_.stop_wait = 300ms;
  options_.stop_poll = 50ms;
  options_.sync_pass = [&]() -> Status {
    in_pass.set_value();
    release_f.wait();
    return {};
  };
  Program program(options_);
  ASSERT_TRUE(program.Start());
  ASSERT_EQ(in_pass.get_future().wait_for(10s), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(program.Stop());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_THAT(lines(), Contains(" [W] daemon - Stop timeout reached, forcing stop\n"));
  release.set_value();
}

TEST_F(DaemonProgramTest, ExitModeEndsAfterTheFirstPassAndLeavesTheTunnel) {
  options_.exit_after_sync = true;
  options_.sync_pass = [&]() -> Status {
    Record("pass");
    return Fail("sync - no Internet - waiting");
  };
  Program program(options_);
  ASSERT_TRUE(program.Start());
  auto waited = std::async(std::launch::async, [&] { program.WaitForStop(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(program.Stop());
  EXPECT_EQ(events(), (std::vector<std::string>{"pass"}));  // no tunnel stop
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
}

TEST_F(DaemonProgramTest, TakenPortStartsNothing) {
  auto holder = ClaimInstancePort(0);
  ASSERT_TRUE(holder);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &len);
  options_.host_api_port = ntohs(addr.sin_port);
  bool passed = false;
  options_.sync_pass = [&]() -> Status {
    passed = true;
    return {};
  };
  Program program(options_);
  auto st = program.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("another Palvenor agent is already running"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(passed);
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
  EXPECT_EQ(CurrentProgram(), nullptr);
  ::close(*holder);
}

}  // namespace
}  // namespace palvenor::daemon
