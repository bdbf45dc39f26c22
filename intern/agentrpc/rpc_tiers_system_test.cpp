// Caller tiers tried for real: the daemon's RPC server runs as root in this
// process, and a child process (this test program again) calls it after
// dropping to uid 65534, as uid 65534 with a change group, or as root.
#include <grp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/agent/agent.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_methods.h"
#include "intern/agentrpc/rpc_server.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpc/frame.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agentrpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr gid_t kChangeGid = 4242;  // stands for group "palvenor" here
constexpr uid_t kNobody = 65534;
constexpr const char* kSocketEnv = "PALVENOR_TIER_CHILD_SOCKET";
constexpr const char* kModeEnv = "PALVENOR_TIER_CHILD_MODE";

// ---- the child: drops its rights as told, makes the calls, prints one
// line per call ----

std::string Text(const rpcclient::CallResult& r) { return r ? "ok" : r.text(); }

TEST(TierChild, Calls) {
  const char* socket = std::getenv(kSocketEnv);
  const char* mode = std::getenv(kModeEnv);
  if (socket == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the child of RpcTiers";
  std::string m = mode;
  if (m != "root") {
    std::vector<gid_t> groups;
    if (m == "member") groups.push_back(kChangeGid);
    ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
  }
  ASSERT_TRUE(rpctypes::RegisterTypes());
  rpcclient::ClientOptions o;
  o.agent_socket = socket;
  o.caller_is_root = m == "root";
  rpcclient::RPCClient client(o);
  auto call = [&](const std::string& method, const rpc::Map& args = {}) {
    return client.ElevateCallAgent("Daemon." + method, args);
  };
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
    print("apikey", (*cfg->Alerts.Webhooks)[0].APIKey);
    print("privatekey", cfg->Wireguard.PrivateKey);
  }
  auto config = call("GetConfig");
  if (config) print("configtext", *config.reply.at("config").AsString());
  print("SignalSendFrom", Text(call("SignalSend", {{"To", "x.acme"}, {"Payload", rpc::Map{}}, {"From", "y.acme"}})));
  print("SignalSend", Text(call("SignalSend", {{"To", "x.acme"}, {"Payload", rpc::Map{}}})));
  print("TestExit", Text(call("TestExit")));
  std::cout.flush();
}

// ---- a child that floods: an unprivileged account sends requests whose
// arguments would unfold to far more memory than their bytes, or holds
// connections, as told ----

constexpr const char* kUidEnv = "PALVENOR_TIER_CHILD_UID";

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A request of about 64 KiB whose argument is a list of 65,500 empty Peer
// records: one byte each on the wire, a whole record each once decoded.
std::string RecordFlood(uint64_t seq, const std::string& method) {
  rpc::Json peers = rpc::Json::array();
  for (int i = 0; i < 65500; ++i) peers.push_back(rpc::Json::object());
  rpc::Json doc = rpc::Json::object();
  doc["seq"] = seq;
  doc["method"] = method;
  doc["args"] = rpc::Json{{"Peers", rpc::Json::array({"t", "[]Peer", std::move(peers)})}};
  std::string out;
  rpc::Json::to_cbor(doc, out);
  return out;
}

TEST(TierChild, Flood) {
  const char* socket = std::getenv(kSocketEnv);
  const char* mode = std::getenv(kModeEnv);
  const char* uid_text = std::getenv(kUidEnv);
  if (socket == nullptr || mode == nullptr || uid_text == nullptr) GTEST_SKIP() << "runs only as the child of RpcFlood";
  uid_t uid = static_cast<uid_t>(std::stoul(uid_text));
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
  ASSERT_EQ(::setresuid(uid, uid, uid), 0);
  ASSERT_TRUE(rpctypes::RegisterTypes());
  std::vector<int> conns;
  if (std::string(mode) == "records") {
    const std::string frames[2] = {RecordFlood(1, "Daemon.TestTimeout"), RecordFlood(2, "Daemon.WaitForEvent")};
    ASSERT_LT(frames[0].size(), 66000u);
    for (int c = 0; c < 4; ++c) {
      int fd = Dial(socket);
      ASSERT_GE(fd, 0);
      conns.push_back(fd);
    }
    for (int i = 0; i < 16; ++i) {
      for (int fd : conns) (void)rpc::WriteFrame(fd, frames[i % 2], std::chrono::steady_clock::now() + 5s);
    }
  } else {
    // As many connections as this account may open.
    for (int c = 0; c < 64; ++c) {
      int fd = Dial(socket);
      if (fd >= 0) conns.push_back(fd);
    }
  }
  std::cout << "R|ready|" << conns.size() << "\n";
  std::cout.flush();
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(std::getenv("PALVENOR_TIER_CHILD_HOLD"))));
  for (int fd : conns) ::close(fd);
  // Nothing to tear down: the parent reads no result from this child.
  ::_exit(0);
}

// ---- the parent ----

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class RpcTiers : public ::testing::Test {
 protected:
  void SetUp() override {
    PALVENOR_REQUIRE_ROOT();
    // The child without rights must reach the socket.
    ::chmod(tmp_.path().c_str(), 0755);
    ::mkdir((tmp_.path() + "/etc").c_str(), 0755);
    ::mkdir((tmp_.path() + "/tmp").c_str(), 0755);
    paths::SetPathsRoot(tmp_.path());
    ASSERT_TRUE(rpctypes::RegisterTypes());
    logging::SetOutputForTesting([](std::string_view) {});
    agent_ = std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0});
    {
      auto& mgr = agent_->config();
      std::unique_lock lock(agent_->config().Mutex());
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
    server_->SetAgent(agent_);
    DaemonMethodHooks hooks;
    hooks.exit_process = [this](int status) { exit_status_ = status; };
    RegisterDaemonMethods(*server_, hooks);
    server_->SetChangeGroups({kChangeGid});
    ASSERT_TRUE(server_->Start(socket_));
  }
  void TearDown() override {
    server_.reset();
    logging::SetOutputForTesting(nullptr);
  }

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
      auto bar = line.find('|', 2);
      out[line.substr(2, bar - 2)] = line.substr(bar + 1);
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::string socket_;
  std::unique_ptr<AgentRpcServer> server_;
  std::shared_ptr<agent::Agent> agent_;
  std::atomic<int> exit_status_{-1};
};

const std::string kDenied(kPermissionDenied);

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Under the address sanitizer freed memory stays in its quarantine for a
// while, so the resident size says little: the bytes the heap holds live
// are measured instead.
constexpr bool kSanitized = true;
size_t HeldBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
constexpr bool kSanitized = false;
size_t HeldBytes() { return 0; }
#endif

size_t RssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Children that flood the server as accounts without rights, while root's
// calls are timed and this process's memory (the server's) is watched.
class RpcFlood : public RpcTiers {
 protected:
  struct Watch {
    size_t max_rss = 0;
    size_t max_held = 0;  // live heap bytes (sanitized builds)
    Duration slowest{};
    int failed = 0;
  };
  // Starts one child per uid, watches while they hold and for `after`
  // once they are gone. A child is stopped early when the memory passes
  // the limit, so a server without bounds cannot take the host down.
  Watch Run(const std::string& mode, std::vector<uid_t> uids, int hold_seconds, Duration after) {
    std::vector<pid_t> kids;
    for (uid_t uid : uids) {
      // Everything the child needs is built before the fork: it only execs.
      std::string s = std::string(kSocketEnv) + "=" + socket_;
      std::string m = std::string(kModeEnv) + "=" + mode;
      std::string u = std::string(kUidEnv) + "=" + std::to_string(uid);
      std::string h = "PALVENOR_TIER_CHILD_HOLD=" + std::to_string(hold_seconds);
      std::string exe = SelfExe();
      const char* argv[] = {exe.c_str(), "--gtest_filter=TierChild.Flood", nullptr};
      const char* envp[] = {s.c_str(), m.c_str(), u.c_str(), h.c_str(), nullptr};
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(null_fd, 1);
        ::execve(exe.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
      }
      ::close(null_fd);
      kids.push_back(pid);
    }
    Watch w;
    rpcclient::ClientOptions o;
    o.agent_socket = socket_;
    o.caller_is_root = true;
    o.connect_limit = 2s;
    rpcclient::RPCClient client(o);
    auto probe = [&] {
      auto start = std::chrono::steady_clock::now();
      auto r = client.ElevateCallAgentWithTimeout("Daemon.Version", {}, 2s);
      Duration took = std::chrono::steady_clock::now() - start;
      if (!r) ++w.failed;
      w.slowest = std::max(w.slowest, took);
      w.max_rss = std::max(w.max_rss, RssBytes());
      w.max_held = std::max(w.max_held, HeldBytes());
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
    bool stopped = false;
    while (std::chrono::steady_clock::now() < until) {
      probe();
      if ((kSanitized ? w.max_held - held_before_ : w.max_rss) > kRssLimit && !stopped) {
        for (pid_t pid : kids) ::kill(pid, SIGKILL);
        stopped = true;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    auto end = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < end) {
      probe();
      std::this_thread::sleep_for(100ms);
    }
    return w;
  }
  static constexpr size_t kRssLimit = 200u << 20;
  size_t held_before_ = HeldBytes();
};

TEST_F(RpcFlood, RecordFloodLeavesMemoryFlatAndRootServed) {
  // 4 connections x 16 calls of a 64 KiB request that names 65,500
  // records, to methods that hold their calls for seconds.
  size_t before = RssBytes();
  size_t held_before = HeldBytes();
  auto w = Run("records", {kNobody}, 5, 3s);
  RecordProperty("rss_mib", static_cast<int>(w.max_rss >> 20));
  RecordProperty("heap_growth_mib", static_cast<int>((w.max_held - std::min(w.max_held, held_before)) >> 20));
  if (kSanitized) {
    // What the flood made the server hold on top of what it held before
    // (a built agent holds about 20 MiB at rest).
    EXPECT_LT(w.max_held - held_before, 150u << 20) << "the server's heap grew by "
                                                    << ((w.max_held - held_before) >> 20) << " MiB";
  } else {
    EXPECT_LT(w.max_rss, kRssLimit) << "the server held " << (w.max_rss >> 20) << " MiB (from " << (before >> 20)
                                    << " MiB)";
  }
  EXPECT_LT(w.slowest, 1s) << "root's Version took " << std::chrono::duration_cast<std::chrono::milliseconds>(w.slowest).count() << " ms";
  EXPECT_EQ(w.failed, 0);
}

TEST_F(RpcFlood, UnprivilegedAccountsCannotHoldEverySlot) {
  // Two accounts without rights open as many connections as each may;
  // root still gets its answer at once.
  auto lines = std::make_shared<std::atomic<int>>(0);
  logging::UpdateSettings("debug", {});
  logging::SetOutputForTesting([lines](std::string_view l) {
    if (l.find("refused") != std::string_view::npos) ++*lines;
  });
  auto w = Run("connections", {kNobody, kNobody - 1}, 4, 0s);
  EXPECT_EQ(w.failed, 0) << "root's Version got no answer";
  EXPECT_LT(w.slowest, 1s);
  // The refusals are many, their lines few: one a second at most.
  EXPECT_GE(lines->load(), 1);
  EXPECT_LE(lines->load(), 4 + 2) << "refusal lines";
  logging::SetOutputForTesting([](std::string_view) {});
}

TEST_F(RpcTiers, NobodyOnlyReads) {
  auto got = RunChild("nobody");
  EXPECT_EQ(got["GetAppState"], "ok");
  EXPECT_EQ(got["SetLogLevel"], kDenied);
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
  EXPECT_EQ(agent_->config().GetConfigCopyClient().LogLevel, "info");
  EXPECT_EQ(exit_status_.load(), -1);
}

TEST_F(RpcTiers, GroupMemberChangesSettingsButNotRootOnlyMethods) {
  auto got = RunChild("member");
  EXPECT_EQ(got["SetLogLevel"], "ok");
  EXPECT_EQ(agent_->config().GetConfigCopyClient().LogLevel, "debug");
  EXPECT_EQ(got["token"], "account-token-1");
  EXPECT_EQ(got["apikey"], "hook-key-1");
  EXPECT_EQ(got["privatekey"], "");
  EXPECT_THAT(got["configtext"], HasSubstr("hook-key-1"));
  EXPECT_EQ(got["SignalSendFrom"], kDenied);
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
  for (int i = 0; i < 100 && exit_status_.load() == -1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(exit_status_.load(), 0);
}

}  // namespace
}  // namespace palvenor::agentrpc
