/*
 * Runs a whole daemon program from Start through its sync passes to Stop inside the test process,
 * then checks tunnel identity results and the set-up of the configuration directory on their own.
 * The fixture fills the options with callbacks that note their names in one event list, so a test
 * can compare the order of start-up, passes and teardown. Passes run on the program's agent task
 * while the test thread waits on promises and counters. The paths root, command runner, log sink,
 * clock and write gate are process-wide, so what one test sets can reach the next.
 */
#include "cmd/palvenor/daemon/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/instance.h"
#include "intern/agent/task_running.h"
#include "cmd/palvenor/daemon/control.h"
#include "cmd/palvenor/daemon/leftovers.h"
#include "intern/atomic/atomic.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/vdevices.h"
#include "intern/stores/app_state.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {

using agent::HandleTunnelIDResult;
using agent::ProgramControl;
using agent::SyncFlags;
using agent::TunnelIDOutcome;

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
    paths::SetPathsRoot(tmp_.path());
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
    logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      // Cuts the time stamp, which is 24 characters long: 10 for the date, the T, 12 for the time
      // with milliseconds and the Z. What stays begins with the blank before the level, as in "
      // [I] startup - Service ready".
      lines_.push_back(std::string(l.substr(24)));
    });
    // Debug level is needed because tests also look for [D] lines such as the one of the graceful
    // shutdown.
    logging::UpdateSettings("debug", {});
    // With port 0 the kernel picks a free port, so a test neither meets a real agent's port nor
    // one of a parallel run; Start reads the chosen number back with getsockname.
    options_.host_api_port = 0;
    options_.agent = std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0});
    options_.agent_socket = tmp_.path() + "/tmp/palvenor-agent.sock";
    options_.limits.get = [](rlimit* r) {
      *r = rlimit{65536, 65536};
      return 0;
    };
    options_.wait_for_network = [](int) { return true; };
    options_.stop_tunnel = [this] { Record("stop tunnel"); };
    options_.remove_firewall = [this] { Record("remove firewall"); };
    options_.remove_routes = [this] { Record("remove routes"); };
    options_.clean_leftovers = [this] { Record("clean leftovers"); };
  }
  // The sink captures this fixture and both settings are global, so they must be gone before the
  // members are destroyed. Programs are locals of the test bodies and have ended by then.
  ~DaemonProgramTest() override {
    logging::SetSink(nullptr);
    system::SetRunner(nullptr);
  }
  // Called from the agent task (leftovers, passes) and from the thread that calls Stop (teardown
  // steps), hence the lock. The log sink takes the same mutex, so nothing may be logged while it
  // is held.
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

// Follows one normal life: first pass, a requested second pass, stop, and a second stop. The
// locals that the pass captures are declared before the program, whose destructor joins the agent
// task, so they outlive every pass.
TEST_F(DaemonProgramTest, StartServesThenStopTearsDownInOrder) {
  std::promise<void> first_pass;
  std::atomic<int> passes{0};
  // The flags the program shares with its passes: Start clears the mark of
  // an earlier stop, Stop sets it.
  auto flags = std::make_shared<SyncFlags>();
  flags->agent_stopping = true;
  // Replaces the fixture's agent in order to pass in flags the test can read, so the port 0 has to
  // be given again.
  options_.agent = std::make_shared<agent::Agent>(agent::AgentParts{.flags = flags, .tunnel_id_port = 0});
  // Starts as true, so the later check for false holds only if the first pass really read a flag
  // that Start had cleared.
  std::atomic<bool> stopping_seen{true};
  options_.sync_pass = [&]() -> Status {
    // Only the first pass may set the promise; a second set_value would throw std::future_error.
    if (++passes == 1) {
      stopping_seen = flags->agent_stopping.load();
      first_pass.set_value();
    }
    Record("pass");
    return {};
  };
  Program program(options_);
  ASSERT_TRUE(program.Start());
  ASSERT_EQ(first_pass.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testutil::Exists(options_.agent_socket));
  // The running program takes a request for a pass (the RPC methods' and
  // the signalling handlers' way to it).
  ProgramControl& control = program;
  control.RequestSync();
  // Polls for at most 200 x 50 ms = 10 s and leaves early once the second pass has begun.
  for (int i = 0; i < 200 && passes.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes.load(), 2);

  EXPECT_FALSE(stopping_seen.load());
  // No pass is blocked here, so Stop can join the agent task before it tears down, which puts both
  // passes ahead of the removals in the event list.
  ASSERT_TRUE(program.Stop());
  EXPECT_TRUE(flags->agent_stopping.load());
  // A stopped program runs no pass on request.
  control.RequestSync();
  // Gives a request that was wrongly accepted time to show up as a third pass.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes.load(), 2);
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
  EXPECT_EQ(events(), (std::vector<std::string>{"clean leftovers", "pass", "pass", "remove firewall",
                                                "remove routes", "stop tunnel"}));
  // The program holds a copy of the options, but the agent in it is a shared pointer, so this
  // reads the very state that the shutdown wrote.
  EXPECT_EQ(options_.agent->app_state().GetState().Agent, "Stopped");
  auto l = lines();
  EXPECT_THAT(l, Contains(" [I] startup - Service ready\n"));
  EXPECT_THAT(l, Contains(" [D] startup - shutdown - system - executing graceful shutdown\n"));
  EXPECT_THAT(l, Contains(" [I] startup - Palvenor Agent stopped\n"));
  // A second stop changes nothing.
  EXPECT_TRUE(program.Stop());
  // Six events are the leftovers step, two passes and three removals; the repeated Stop returns at
  // its stopped_ check and adds none.
  EXPECT_EQ(events().size(), 6u);
}

// Holds a pass open beyond stop_wait, so Stop has to give up waiting and tear down while the agent
// task is still inside the pass.
TEST_F(DaemonProgramTest, StopWaitsForARunningPassThenForcesAhead) {
  std::promise<void> in_pass;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  // Stop looks every 50 ms and breaks off once more than 300 ms have gone by. The upper bound of 5
  // s below equals the default wait, so it fails if this option is ignored.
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
  // Must come before the program leaves scope: its destructor joins the agent task, which would
  // otherwise wait in the pass for good.
  release.set_value();
}

TEST_F(DaemonProgramTest, ExitModeEndsAfterTheFirstPassAndLeavesTheTunnel) {
  options_.exit_after_sync = true;
  options_.sync_pass = [&]() -> Status {
    Record("pass");
    // The failure is deliberate: exit mode discards the pass's result, so a failed pass ends the
    // program just as a good one does.
    return Fail("sync - no Internet - waiting");
  };
  Program program(options_);
  ASSERT_TRUE(program.Start());
  // No signal is sent. WaitForStop returns because the agent task itself calls RequestStop after
  // its single pass.
  auto waited = std::async(std::launch::async, [&] { program.WaitForStop(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  // The agent task only asks for the end; closing the servers and removing the socket is left to
  // Stop.
  ASSERT_TRUE(program.Stop());
  // No firewall, route or tunnel removal.
  EXPECT_EQ(events(), (std::vector<std::string>{"clean leftovers", "pass"}));
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
}

TEST_F(DaemonProgramTest, TakenPortStartsNothing) {
  // Claims a kernel-chosen port first and gives its number to the program, so the clash is certain
  // without a fixed port.
  auto holder = ClaimInstancePort(0);
  ASSERT_TRUE(holder);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &len);
  options_.host_api_port = ntohs(addr.sin_port);
  // A plain bool is enough, since Start fails before it creates the agent task and no other thread
  // touches it.
  bool passed = false;
  options_.sync_pass = [&]() -> Status {
    passed = true;
    return {};
  };
  Program program(options_);
  auto st = program.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("another Palvenor agent is already running"));
  // A program that did not start runs no pass on request.
  program.RequestSync();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(passed);
  EXPECT_FALSE(testutil::Exists(options_.agent_socket));
  ::close(*holder);
}

// The start-up's lines of the areas startup and daemon, up to "Service
// ready", against a checked-in file. Times, the build string (a time too) and
// the temporary root are masked. PALVENOR_UPDATE_GOLDEN=1 rewrites the file.
TEST_F(DaemonProgramTest, StartupLinesMatchTheCheckedInFile) {
  std::vector<std::string> raw;
  std::mutex raw_mu;
  // Takes the place of the fixture's sink because whole lines are wanted here, time stamps
  // included. It captures locals of this test, so it is removed again before they go out of scope.
  logging::SetSink([&](std::string_view l) {
    std::lock_guard lock(raw_mu);
    raw.emplace_back(l);
  });
  options_.interactive = false;
  options_.limits.get = [](rlimit* r) {
    *r = rlimit{2048, 8192};
    return 0;
  };
  // Answers at once that there is no network, which brings the "Network not ready after 60
  // seconds" warning into the file without the wait.
  options_.wait_for_network = [](int) { return false; };
  // Runs the real CleanLeftovers on made-up findings, so its log lines are compared too while the
  // removals do nothing to the host.
  options_.clean_leftovers = [] {
    LeftoverOps ops;
    ops.tunnel_running = [] { return false; };
    ops.firewall_tables = [] { return std::vector<std::string>{"palvenor_filter", "palvenor_nat"}; };
    ops.remove_firewall = []() -> Status { return {}; };
    ops.ipv6_blocks = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"2001:db8:77::/48"}; };
    ops.remove_ipv6_blocks = []() -> Status { return {}; };
    CleanLeftovers(ops);
  };
  std::promise<void> first_pass;
  std::atomic<int> passes{0};
  options_.sync_pass = [&]() -> Status {
    if (++passes == 1) first_pass.set_value();
    return {};
  };
  {
    // The inner scope destroys the program, and with it joins the agent task, before the sink is
    // removed and the lines are read without the lock.
    Program program(options_);
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(first_pass.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(program.Stop());
  }
  logging::SetSink(nullptr);

  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  // Matches the build between blanks, so " b123456.7890 " becomes " b<build> ".
  const std::regex build(R"( b\d{6}\.\d{4} )");
  std::string got;
  for (std::string line : raw) {
    // Keeps the areas startup and daemon only; lines of other areas are dropped before any
    // masking.
    if (line.find("] startup - ") == std::string::npos && line.find("] daemon - ") == std::string::npos) continue;
    line = std::regex_replace(line, stamp, "<time> ");
    line = std::regex_replace(line, build, " b<build> ");
    // Searches from the start after each replacement and ends because "<root>" never contains the
    // temporary path.
    for (size_t at; (at = line.find(tmp_.path())) != std::string::npos;) line.replace(at, tmp_.path().size(), "<root>");
    got += line;
    // Leaves the loop after the line was added, so "Service ready" is the last one compared and
    // the lines of the pass and the stop stay out.
    if (line.find("Service ready") != std::string::npos) break;
  }
  const std::string golden = std::string(PALVENOR_DAEMON_TESTDATA) + "/startup_log.golden";
  // Any value of the variable counts, even an empty one. The comparison below then reads what was
  // just written.
  if (std::getenv("PALVENOR_UPDATE_GOLDEN") != nullptr) testutil::WriteFile(golden, got);
  EXPECT_EQ(got, testutil::ReadFile(golden));
}

// One result of the tunnel identity responder and what it leads to.
TEST(TunnelIDResultTest, OutcomesAndTheProbesTheyStart) {
  models::Config cfg;
  models::Peer alpha;
  alpha.NodeID = "n-alpha";
  alpha.GUID = "guid-alpha";
  alpha.Name = "alpha";
  models::Peer beta = alpha;
  beta.NodeID = "n-beta";
  beta.GUID = "guid-beta";
  beta.Name = "beta";
  models::Peer no_guid = alpha;
  no_guid.NodeID = "n-noguid";
  no_guid.GUID = "";
  no_guid.Name = "noguid";
  // The peer without a GUID stands first, so a lookup by bare equality would find it for a result
  // with an empty GUID; the "empty guid" case expects that result to be ignored.
  cfg.Wireguard.Peers = std::vector<models::Peer>{no_guid, alpha, beta};
  // A hub server is not a peer that a ping result names.
  models::Peer hub = alpha;
  hub.NodeID = "n-hub";
  hub.GUID = "guid-hub";
  cfg.Wireguard.Servers = std::vector<models::Peer>{hub};

  const Time t0 = Time::FromUnix(1'700'000'000);
  // One hour after the stored contact, so a LastContact that was set to now can't be mistaken for
  // the old t0.
  auto clock = std::make_shared<FakeClock>(t0.Add(std::chrono::hours(1)));
  SetClock(clock);

  struct Case {
    const char* name;
    connproxy::ProbeResult result;
    TunnelIDOutcome outcome;
    std::vector<std::string> probed;  // node ids whose test started
    bool beta_contact_now;            // beta's LastContact became now
  };
  // The initiator flag tells an answer to our own ping (true) from a ping the peer sent (false).
  auto res = [](std::string guid, bool success, bool initiator) {
    connproxy::ProbeResult r;
    r.guid = std::move(guid);
    r.success = success;
    r.initiator = initiator;
    r.rtt = std::chrono::milliseconds(3);
    return r;
  };
  stores::PeerStateManager states("");
  // A good answer to our ping starts a test but leaves LastContact alone; a good ping from the
  // peer does the reverse, and only where a state is stored. For guid-beta, success with initiator
  // true gives the probe of n-beta, and with false it moves the contact from t0 to one hour later.
  const Case cases[] = {
      {"answer to our ping", res("guid-beta", true, true), TunnelIDOutcome::kProbeStarted, {"n-beta"}, false},
      {"failed answer", res("guid-beta", false, true), TunnelIDOutcome::kIgnored, {}, false},
      {"unknown peer", res("guid-gone", true, true), TunnelIDOutcome::kIgnored, {}, false},
      {"empty guid", res("", true, true), TunnelIDOutcome::kIgnored, {}, false},
      {"hub server", res("guid-hub", true, true), TunnelIDOutcome::kIgnored, {}, false},
      {"peer's ping, stored state", res("guid-beta", true, false), TunnelIDOutcome::kContactNoted, {}, true},
      {"peer's ping, no stored state", res("guid-alpha", true, false), TunnelIDOutcome::kNoStoredState, {}, false},
      {"peer's failed ping", res("guid-beta", false, false), TunnelIDOutcome::kIgnored, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, so a contact noted by one can't leak into the next. Only beta gets a
    // state, which makes alpha the known peer without one.
    states.Update([&](stores::PeerStateMap& peers) {
      peers.clear();
      stores::PeerState st;
      st.NodeID = "n-beta";
      st.LastContact = t0;
      peers["n-beta"] = st;
    });
    std::vector<std::string> probed;
    auto outcome = HandleTunnelIDResult(c.result, cfg, states, [&](const models::Peer& p) { probed.push_back(p.NodeID); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(probed, c.probed);
    auto [beta_state, found] = states.GetPeerState("n-beta");
    ASSERT_TRUE(found);
    EXPECT_EQ(beta_state.LastContact == clock->Now(), c.beta_contact_now);
    if (!c.beta_contact_now) EXPECT_EQ(beta_state.LastContact, t0);
    auto [alpha_state, alpha_found] = states.GetPeerState("n-alpha");
    EXPECT_FALSE(alpha_found) << "a ping never makes a stored state";
  }
  SetClock(nullptr);
}

// The configuration directory of the install command.
TEST(SetupConfigDirTest, MakesTheDirectoryAndLoads) {
  testutil::TempDir tmp;
  paths::SetPathsRoot(tmp.path());
  const std::string dir = paths::GetPaths().ConfigDir;
  // Makes sure that the directory found below was made by SetupConfigDir and not by the set-up.
  ASSERT_FALSE(testutil::Exists(dir));
  atomic::OpenWrites();  // a program's stop above closed them
  SetupConfigDir();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // As root the missing file is written; otherwise nothing is.
  EXPECT_EQ(testutil::Exists(paths::GetPaths().ConfigFile), ::geteuid() == 0);

  // An existing file is read into the daemon's record, and left as it is.
  const std::string before = R"({"SyncInterval":77})";
  testutil::WriteFile(paths::GetPaths().ConfigFile, before);
  SetupConfigDir();
  // Compares the exact text, so even a rewrite that kept the 77 but added other settings would
  // fail.
  EXPECT_EQ(testutil::ReadFile(paths::GetPaths().ConfigFile), before);
}

}  // namespace
}  // namespace palvenor::daemon
