/*
 * Exercises the reachability tools with real loopback sockets and with scripted ping output. The
 * socket tests hold a port through Bound, check it, release it and check the same number again,
 * which assumes that nobody else takes the port in between. The ping tests install a
 * RecordingRunner before each case, and read back from it which commands were asked for.
 */
#include "intern/hostnet/reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "intern/system/runner.h"

namespace palvenor::hostnet {
namespace {

using namespace std::chrono_literals;

// A socket of the given type bound to 127.0.0.1 or the wildcard; port 0
// picks a free one.
struct Bound {
  int fd = -1;
  int port = 0;
  Bound(int type, bool wildcard) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // No accept is needed: the kernel completes connections into the backlog by itself.
    if (type == SOCK_STREAM) ::listen(fd, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Resetting fd makes a second call harmless, so the destructor does not close a descriptor
  // number that has been reused since.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Bound() { Close(); }
};

TEST(TCPing, ConnectsOrNot) {
  Bound listener(SOCK_STREAM, false);
  auto [ok, secs] = TCPing("127.0.0.1", listener.port, 1s);
  EXPECT_TRUE(ok);
  EXPECT_GE(secs, 0.0);
  EXPECT_LT(secs, 1.0);
  int closed_port = listener.port;
  listener.Close();
  EXPECT_FALSE(TCPing("127.0.0.1", closed_port, 1s).first);
  // Only IPv4 is dialled.
  auto [v6, v6secs] = TCPing("fe80::1", 80, 1s);
  EXPECT_FALSE(v6);
  // Well under the 1 s limit, so the IPv6 address must be turned down at once, not by timing out.
  EXPECT_LT(v6secs, 0.5);
}

// The UDP check tries to bind the port itself, so a holder on the wildcard makes it fail.
TEST(IsPortInUse, UDPHeldOnTheWildcard) {
  Bound held(SOCK_DGRAM, true);
  EXPECT_TRUE(IsPortInUse("udp", held.port));
  int port = held.port;
  held.Close();
  EXPECT_FALSE(IsPortInUse("udp", port));
}

TEST(IsPortInUse, TCPListener) {
  Bound listener(SOCK_STREAM, false);
  EXPECT_TRUE(IsPortInUse("tcp", listener.port));
  int port = listener.port;
  listener.Close();
  EXPECT_FALSE(IsPortInUse("tcp", port));
}

class PingFastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<system::RecordingRunner>();
    system::SetRunner(runner_);
  }
  void TearDown() override { system::SetRunner(nullptr); }
  std::shared_ptr<system::RecordingRunner> runner_;
};

TEST_F(PingFastTest, ReadsTheReplyLine) {
  runner_->OnOutput({"ping"},
                    "PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n"
                    "64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.045 ms\n");
  auto got = PingFast("10.0.0.2");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(runner_->call_texts(), std::vector<std::string>{"ping -c 1 -w 1 10.0.0.2"});
}

// The tool exits with 0 here, but no line contains "bytes from", "time=" or "TTL=", which means no
// reply and not an error.
TEST_F(PingFastTest, SuccessWithoutReplyLineIsFalse) {
  runner_->OnOutput({"ping"}, "PING 10.0.0.2 (10.0.0.2) 56(84) bytes of data.\n");
  auto got = PingFast("10.0.0.2");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(PingFastTest, FailedRunIsAnError) {
  runner_->OnOutput({"ping"}, "1 packets transmitted, 0 received\n", 1);
  auto got = PingFast("10.0.0.3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("exit status 1", 0), 0u) << got.error().text();
}

// A leading hyphen, an empty text, spaces and a semicolon are each refused before the runner is
// called, as the empty call list shows.
TEST_F(PingFastTest, RefusesTextsThatAreNoHost) {
  for (const char* host : {"-f", "", "10.0.0.1 -c 1000", "a;b"}) {
    EXPECT_FALSE(PingFast(host)) << host;
  }
  EXPECT_TRUE(runner_->calls().empty());
  ASSERT_TRUE(PingFast("::ffff:10.0.0.4"));
  EXPECT_EQ(runner_->call_texts().back(), "ping -c 1 -w 1 ::ffff:10.0.0.4");
}

}  // namespace
}  // namespace palvenor::hostnet
