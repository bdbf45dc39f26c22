// Caller tiers tried for real: the daemon's RPC server runs as root in this
// process, and a child process (this test program again) calls it after
// dropping to uid 65534, as uid 65534 with a change group, or as root.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/rpc_access.h"
#include "cmd/palvenor/daemon/rpc_methods.h"
#include "cmd/palvenor/daemon/rpc_server.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr gid_t kChangeGid = 4242;  // stands for group "palvenor" here
constexpr uid_t kNobody = 65534;
// These two variables carry the parent's orders to the child, and their absence makes the child
// test skip itself in a normal run.
constexpr const char* kSocketEnv = "PALVENOR_TIER_CHILD_SOCKET";
constexpr const char* kModeEnv = "PALVENOR_TIER_CHILD_MODE";

// ---- the child: drops its rights as told, makes the calls, prints one
// line per call ----

std::string Text(const rpcclient::CallResult& r) { return r ? "ok" : r.text(); }

// Acts as the main function of the child process. It reports results as text instead of asserting
// them, because the expected outcome depends on the mode and only the parent's tests know it.
TEST(TierChild, Calls) {
  const char* socket = std::getenv(kSocketEnv);
  const char* mode = std::getenv(kModeEnv);
  if (socket == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the child of RpcTiers";
  std::string m = mode;
  if (m != "root") {
    // For "nobody" the list stays empty, so setgroups also clears the supplementary groups
    // inherited from root. A member differs from nobody only by the one extra group; user and
    // primary group are the same.
    std::vector<gid_t> groups;
    if (m == "member") groups.push_back(kChangeGid);
    ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
    // Groups go before the user id, since a process that has given up root may no longer change
    // its groups. Setting the real, effective and saved ids together leaves no way back to root.
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
  }
  // The child is a fresh process, so the registration made in the parent's SetUp does not exist
  // here.
  ASSERT_TRUE(rpctypes::RegisterTypes());
  rpcclient::ClientOptions o;
  o.agent_socket = socket;
  o.caller_is_root = m == "root";
  rpcclient::RPCClient client(o);
  auto call = [&](const std::string& method, const rpc::Map& args = {}) {
    return client.ElevateCallAgent("Daemon." + method, args);
  };
  // The "R|" mark lets the parent pick these lines out of the test framework's own output.
  auto print = [](const std::string& name, const std::string& text) {
    std::cout << "R|" << name << "|" << text << "\n";
  };
  print("GetAppState", Text(call("GetAppState")));
  print("SetLogLevel", Text(call("SetLogLevel", {{"LogLevel", "debug"}})));
  auto state = call("GetAgentState");
  print("GetAgentState", Text(state));
  if (state) {
    const auto* cfg = state.reply.at("Config").As<models::Config>();
    print("token", *state.reply.at("AuthToken").AsString());
    print("cfgtoken", cfg->AuthToken);
    // Element 0 exists because SetUp stores one webhook.
    print("apikey", (*cfg->Alerts.Webhooks)[0].APIKey);
    print("privatekey", cfg->Wireguard.PrivateKey);
  }
  auto config = call("GetConfig");
  if (config) print("configtext", *config.reply.at("config").AsString());
  // The two sends differ only in the caller-chosen From, which separates the root check made for
  // that argument from the method's own tier.
  print("SignalSendFrom", Text(call("SignalSend", {{"To", "x.acme"}, {"Payload", rpc::Map{}}, {"From", "y.acme"}})));
  print("SignalSend", Text(call("SignalSend", {{"To", "x.acme"}, {"Payload", rpc::Map{}}})));
  // Its effect shows in the parent, where the server runs, and not in this process.
  print("TestExit", Text(call("TestExit")));
  std::cout.flush();
}

// ---- the parent ----

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length; a failure
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs the server inside the test process with a configuration of known secrets. Each test starts
// one child in a mode, then compares the child's printed results with the configuration and exit
// status seen here.
class RpcTiers : public ::testing::Test {
 protected:
  void SetUp() override {
    PALVENOR_REQUIRE_ROOT();
    // The child without rights must reach the socket.
    ::chmod(tmp_.path().c_str(), 0755);
    ::mkdir((tmp_.path() + "/etc").c_str(), 0755);
    ::mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    // Must come before the configuration is touched, so that the save below lands under the
    // temporary root.
    paths::SetPathsRoot(tmp_.path());
    ASSERT_TRUE(rpctypes::RegisterTypes());
    logging::SetOutputForTesting([](std::string_view) {});
    {
      auto& mgr = config::GetConfigManager();
      // Held from taking the reference until the save, as both work on the live configuration.
      std::unique_lock lock(config::ConfigLock);
      models::Config& c = mgr.Instance();
      c = config::NewConfig();
      c.AuthToken = "account-token-1";
      c.Authenticated = true;
      c.LogLevel = "info";
      c.Alerts.Webhooks = std::vector<models::Webhook>{{"https://hooks.example/x", "", "hook-key-1"}};
      ASSERT_TRUE(mgr.SaveWhileLocked());
    }
    socket_ = tmp_.path() + "/tmp/palvenor-agent.sock";
    server_ = std::make_unique<AgentRpcServer>();
    DaemonMethodHooks hooks;
    // Without this hook TestExit would end the whole test process; here it only leaves its status
    // behind.
    hooks.exit_process = [this](int status) { exit_status_ = status; };
    RegisterDaemonMethods(*server_, hooks);
    server_->SetChangeGroups({kChangeGid});
    ASSERT_TRUE(server_->Start(socket_));
  }
  void TearDown() override {
    // Destroying the server here runs its Shutdown while exit_status_, which its hook writes to,
    // still exists.
    server_.reset();
    logging::SetOutputForTesting(nullptr);
  }

  // Starts this same program with a filter that selects only the child test, and returns the
  // printed results by name. A name that was not printed is absent, so looking it up with [] gives
  // an empty text.
  std::map<std::string, std::string> RunChild(const std::string& mode) {
    system::ProcessRunner runner;
    auto r = runner.Run({.argv = {SelfExe(), "--gtest_filter=TierChild.Calls"},
                         .timeout = 60s,
                         .extra_env = {std::string(kSocketEnv) + "=" + socket_, std::string(kModeEnv) + "=" + mode}});
    EXPECT_TRUE(r) << r.error().text();
    std::map<std::string, std::string> out;
    if (!r) return out;
    EXPECT_TRUE(r->ok()) << r->out << r->err;
    std::istringstream lines(r->out);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("R|")) continue;
      // The name ends at the first bar after "R|", so a text may hold bars itself. In
      // "R|SetLogLevel|ok" that bar is at index 13, which gives the name "SetLogLevel" and the
      // text "ok".
      auto bar = line.find('|', 2);
      out[line.substr(2, bar - 2)] = line.substr(bar + 1);
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::string socket_;
  std::unique_ptr<AgentRpcServer> server_;
  // Written from a server thread and read by the test; -1 means that the hook has not run.
  std::atomic<int> exit_status_{-1};
};

const std::string kDenied(kPermissionDenied);

TEST_F(RpcTiers, NobodyOnlyReads) {
  auto got = RunChild("nobody");
  EXPECT_EQ(got["GetAppState"], "ok");
  EXPECT_EQ(got["SetLogLevel"], kDenied);
  // Must be "ok" for the empty secrets below to mean anything: after a failed call the child
  // prints no such lines, and they would read as empty too.
  EXPECT_EQ(got["GetAgentState"], "ok");
  EXPECT_EQ(got["token"], "");
  EXPECT_EQ(got["cfgtoken"], "");
  EXPECT_EQ(got["apikey"], "");
  EXPECT_EQ(got["privatekey"], "");
  EXPECT_THAT(got["configtext"], ::testing::Not(HasSubstr("account-token-1")));
  EXPECT_THAT(got["configtext"], ::testing::Not(HasSubstr("hook-key-1")));
  EXPECT_EQ(got["SignalSendFrom"], kDenied);
  EXPECT_EQ(got["SignalSend"], kDenied);
  EXPECT_EQ(got["TestExit"], kDenied);
  // The server shares this process, so its live configuration shows directly that the refused call
  // changed nothing.
  EXPECT_EQ(config::GetConfigManager().GetConfigCopyClient().LogLevel, "info");
  EXPECT_EQ(exit_status_.load(), -1);
}

TEST_F(RpcTiers, GroupMemberChangesSettingsButNotRootOnlyMethods) {
  auto got = RunChild("member");
  EXPECT_EQ(got["SetLogLevel"], "ok");
  EXPECT_EQ(config::GetConfigManager().GetConfigCopyClient().LogLevel, "debug");
  EXPECT_EQ(got["token"], "account-token-1");
  EXPECT_EQ(got["apikey"], "hook-key-1");
  EXPECT_EQ(got["privatekey"], "");
  EXPECT_THAT(got["configtext"], HasSubstr("hook-key-1"));
  EXPECT_EQ(got["SignalSendFrom"], kDenied);
  // This error comes from the send itself, which proves that the call got past the tier check; no
  // signal channel is connected in this test.
  EXPECT_EQ(got["SignalSend"], "failed to send message: signal channel not connected");
  EXPECT_EQ(got["TestExit"], kDenied);
  EXPECT_EQ(exit_status_.load(), -1);
}

TEST_F(RpcTiers, RootReachesEveryTier) {
  auto got = RunChild("root");
  EXPECT_EQ(got["SetLogLevel"], "ok");
  EXPECT_EQ(got["token"], "account-token-1");
  EXPECT_EQ(got["privatekey"], "") << "not even root gets the private key";
  EXPECT_EQ(got["SignalSendFrom"], "failed to send message: signal channel not connected");
  EXPECT_EQ(got["TestExit"], "ok");
  // The hook may run after the child has its reply, so this waits for it up to 100 times 20 ms,
  // two seconds in all.
  for (int i = 0; i < 100 && exit_status_.load() == -1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(exit_status_.load(), 0);
}

}  // namespace
}  // namespace palvenor::daemon
