// The single-instance check against real sockets held by other users,
// inside a throw-away network namespace (port 51820 of the host is never
// touched).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/instance.h"
#include "cmd/palvenor/daemon/program.h"
#include "intern/logging/logging.h"
#include "intern/paths/paths.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

using namespace std::chrono_literals;

// A child that takes uid (and gid) and holds TCP port 51820 on address:
// listening, or only bound. Returns its pid once the socket is in place.
// (A socket that is only bound is in no socket table the kernel lists.)
pid_t HoldPort(uid_t uid, in_addr_t address, bool listen) {
  // The child writes one byte to this pipe once its socket is in place. If it exits early instead,
  // its end closes, the read returns 0 and the caller gets -1.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  // A failed fork also lands here, with pid -1. The parent must close its own write end before it
  // reads, or the read would never see the end of the pipe when the child dies without writing.
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
  }
  // The group ids go first: once the user ids are dropped, the child no longer has the right to
  // change its group. Uid 0 skips the step and stays root.
  if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kHostAPIPort);
  // The address comes in network byte order already, so callers pass it through htonl; only the
  // port is converted here.
  addr.sin_addr.s_addr = address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
  // Without this call the socket still blocks the port for another bind, but /proc/net/tcp has no
  // line for it.
  if (listen && ::listen(fd, 1) != 0) ::_exit(4);
  (void)::write(ready[1], "x", 1);
  ::pause();
  ::_exit(0);
}

TEST(InstanceSystemTest, HolderOfThePortIsNamed) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    // The holder's uid and whether it listens decide between these two texts. Uid 65534 is neither
    // root nor this process's own user, so it is named.
    const std::string agent_text =
        "another Palvenor agent is already running (port 51820 in use) - stop it with 'palvenor agent stop'";
    const std::string nobody_text = "port 51820 is held by uid 65534, not by a Palvenor agent";
    struct Case {
      const char* name;
      uid_t uid;
      in_addr_t address;
      bool listen;
      std::string want;
    } cases[] = {
        {"nobody listening on every address", 65534, htonl(INADDR_ANY), true, nobody_text},
        {"nobody listening on loopback only", 65534, htonl(INADDR_LOOPBACK), true, nobody_text},
        {"root listening", 0, htonl(INADDR_ANY), true, agent_text},
        {"root bound without listening", 0, htonl(INADDR_ANY), false, agent_text},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      pid_t holder = HoldPort(c.uid, c.address, c.listen);
      ASSERT_GT(holder, 0);
      // The claim is made while the holder lives, and the holder is killed and reaped before the
      // result is checked. A failed assertion then leaves no process behind, and the next row
      // finds the port free.
      auto claimed = ClaimInstancePort();
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error().text(), c.want);
    }
    // Free again: the claim succeeds.
    EXPECT_FALSE(PortHolder(kHostAPIPort));
    auto claimed = ClaimInstancePort();
    ASSERT_TRUE(claimed) << claimed.error().text();
    // The claim's own listening socket now appears in the table, owned by root because the test
    // runs as root.
    EXPECT_EQ(PortHolder(kHostAPIPort), 0u);
    ::close(*claimed);
  });
}

// A program like the daemon's, on this test's own root and socket; its
// first sync pass fulfils first.
ProgramOptions AgentOptions(const testutil::TempDir& tmp, std::promise<void>& first, std::atomic<bool>& once) {
  ProgramOptions o;
  o.agent = std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0});
  o.agent_socket = tmp.path() + "/tmp/palvenor-agent.sock";
  // A fixed limit of 65536 is far above kMinOpenFiles, so a check that reads it has nothing to
  // raise, whatever limit the test process really has.
  o.limits.get = [](rlimit* r) {
    *r = rlimit{65536, 65536};
    return 0;
  };
  o.wait_for_network = [](int) { return true; };
  // Later passes must not fulfil the promise again, since a second set_value throws; exchange lets
  // only the first pass through. Both objects are held by reference and must outlive the program
  // that gets these options.
  o.sync_pass = [&first, &once]() -> Status {
    if (!once.exchange(true)) first.set_value();
    return {};
  };
  return o;
}

// Asks a running daemon for its version through its socket, so a good result shows that the server
// answers at that path. The call gives up after 2 s.
rpcclient::CallResult CallVersion(const std::string& socket) {
  rpcclient::ClientOptions co;
  co.agent_socket = socket;
  co.caller_is_root = true;
  rpcclient::RPCClient client(co);
  return client.ElevateCallAgentWithTimeout("Daemon.Version", {}, 2s);
}

// Shared setup for tests that start a whole Program: each body runs in its own namespaces with its
// own root directory, a recording command runner and a log sink, which are put back afterwards.
class AgentStartSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { PALVENOR_REQUIRE_ROOT(); }
  // Runs body on a fresh root, with the log lines collected.
  static void OnFreshRoot(const std::function<void(testutil::TempDir&, std::vector<std::string>&)>& body) {
    testns::RunIsolated([&] {
      testutil::TempDir tmp;
      ::mkdir((tmp.path() + "/etc").c_str(), 0755);
      ::mkdir((tmp.path() + "/tmp").c_str(), 01777);
      paths::SetPathsRoot(tmp.path());
      ASSERT_TRUE(rpctypes::RegisterTypes());
      system::SetRunner(std::make_shared<system::RecordingRunner>());
      auto lines = std::make_shared<std::vector<std::string>>();
      auto mu = std::make_shared<std::mutex>();
      // Several daemon threads may log at once, hence the mutex. The sink shares ownership of the
      // vector and the mutex, so both live as long as the sink does.
      logging::SetSink([lines, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        lines->emplace_back(l);
      });
      // A failed ASSERT inside body returns from body only, so the sink and the runner are still
      // reset below.
      body(tmp, *lines);
      logging::SetSink(nullptr);
      system::SetRunner(nullptr);
    });
  }
};

// A directory that blocks the socket path must not stop the start. The daemon has to answer on
// that path afterwards, and the directory must survive under a new name with its content.
TEST_F(AgentStartSystemTest, DirectoryAtTheSocketPathIsMovedAside) {
  OnFreshRoot([](testutil::TempDir& tmp, std::vector<std::string>& lines) {
    const std::string socket = tmp.path() + "/tmp/palvenor-agent.sock";
    // Planted before the start by another account, with a file inside.
    ASSERT_EQ(::mkdir(socket.c_str(), 0755), 0);
    testutil::WriteFile(socket + "/kept", "x");
    ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
    // Declared before the program so that they are destroyed after it; its sync pass refers to
    // both.
    std::promise<void> first;
    std::atomic<bool> once{false};
    Program program(AgentOptions(tmp, first, once));
    ASSERT_TRUE(program.Start());
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    // The answer proves that a socket has replaced the directory at this path.
    auto r = CallVersion(socket);
    EXPECT_TRUE(r.ok()) << r.text();
    // Moved, not removed.
    bool moved = false;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/tmp")) {
      if (e.path().filename().string().starts_with("palvenor-agent.sock.moved-")) {
        // The suffix after "moved-" is not fixed, so the entry is found by its prefix. Finding the
        // file inside shows that the directory was renamed whole, not recreated.
        moved = testutil::Exists(e.path().string() + "/kept");
      }
    }
    EXPECT_TRUE(moved);
    bool warned = false;
    for (const auto& l : lines) warned = warned || l.find("is not a socket; moved it aside to") != std::string::npos;
    EXPECT_TRUE(warned);
    ASSERT_TRUE(program.Stop());
  });
}

// A listener of another user holds the port, so Start has to keep trying until the port is free,
// naming the holder in the log on each try.
TEST_F(AgentStartSystemTest, SquatterOnTheInstancePortOnlyDelaysTheStart) {
  OnFreshRoot([](testutil::TempDir& tmp, std::vector<std::string>& lines) {
    pid_t holder = HoldPort(65534, htonl(INADDR_ANY), true);
    ASSERT_GT(holder, 0);
    std::promise<void> first;
    std::atomic<bool> once{false};
    ProgramOptions o = AgentOptions(tmp, first, once);
    // With 300 ms between tries, the 1.5 s of waiting below leaves room for about five tries, so
    // asking for at least two log lines tolerates a slow machine.
    o.instance_retry = 300ms;
    Program program(o);
    // Start blocks while the port is held, so it needs a thread of its own. The future is
    // destroyed before the program, and its destructor waits for Start to return, so the thread
    // cannot outlive the program.
    auto started = std::async(std::launch::async, [&] { return program.Start(); });
    // Held: the start waits (a start that gave up would have returned).
    EXPECT_EQ(started.wait_for(1500ms), std::future_status::timeout);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Serving within one retry interval (and a little) after the squatter
    // went.
    ASSERT_EQ(started.wait_for(2s), std::future_status::ready);
    auto st = started.get();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    auto r = CallVersion(tmp.path() + "/tmp/palvenor-agent.sock");
    EXPECT_TRUE(r.ok()) << r.text();
    int tries = 0;
    // Each line that names the holder adds one, as the comparison gives 0 or 1.
    for (const auto& l : lines) tries += l.find("port 51820 is held by uid 65534, not by a Palvenor agent") != std::string::npos;
    EXPECT_GE(tries, 2) << "the holder is named on every try";
    ASSERT_TRUE(program.Stop());
  });
}

}  // namespace
}  // namespace palvenor::daemon
