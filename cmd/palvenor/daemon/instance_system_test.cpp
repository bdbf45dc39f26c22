// The single-instance check against real sockets held by other users,
// inside a throw-away network namespace (port 51820 of the host is never
// touched).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "cmd/palvenor/daemon/instance.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::daemon {
namespace {

// A child that takes uid (and gid) and holds TCP port 51820 on address:
// listening, or only bound. Returns its pid once the socket is in place.
// (A socket that is only bound is in no socket table the kernel lists.)
pid_t HoldPort(uid_t uid, in_addr_t address, bool listen) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
  }
  if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kHostAPIPort);
  addr.sin_addr.s_addr = address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
  if (listen && ::listen(fd, 1) != 0) ::_exit(4);
  (void)::write(ready[1], "x", 1);
  ::pause();
  ::_exit(0);
}

TEST(InstanceSystemTest, HolderOfThePortIsNamed) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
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
    EXPECT_EQ(PortHolder(kHostAPIPort), 0u);
    ::close(*claimed);
  });
}

}  // namespace
}  // namespace palvenor::daemon
