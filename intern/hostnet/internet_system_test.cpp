// The internet check inside a namespace that owns the probe addresses
// (1.1.1.1 and 8.8.8.8 on its loopback), with listeners where a probe should
// succeed and DROP rules where it should time out. Nothing leaves the
// namespace: it has no other interface.
#include "intern/hostnet/internet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "intern/hostnet/testing/netns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

using namespace std::chrono_literals;
using palvenor::testing::EnterNetNS;
using palvenor::testing::NetNS;

// A listening socket that needs no thread: the kernel completes handshakes into the backlog by
// itself, so the check can connect while the test is blocked in it, and the connections are
// counted afterwards.
class Listener {
 public:
  Listener(const char* ip, int port) {
    // Non-blocking, so that accept4 fails on an empty queue and ends the loop in Accepted instead
    // of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Connections that completed so far.
  int Accepted() {
    // Counting takes the connections off the queue, so a second call sees only those that arrived
    // after the first.
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Builds the namespace, then enters it, so that sockets opened afterwards by the listeners and by
// the check belong to it. Each test then chooses per endpoint: listening, dropped, or left alone,
// which means refused at once.
class InternetCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PALVENOR_REQUIRE_ROOT();
    ns_ = std::make_unique<NetNS>("inet");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    // As local addresses on lo, both targets answer a connection to a closed port with a reset,
    // with no wait. The chain accepts by default, so only rules added by Drop cause a time-out.
    ASSERT_TRUE(ns_->RunAll({{"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"},
                             {"ip", "addr", "add", "8.8.8.8/32", "dev", "lo"},
                             {"nft", "add", "table", "ip", "t"},
                             {"nft", "add", "chain", "ip", "t", "in",
                              "{ type filter hook input priority 0 ; policy accept ; }"}}));
    enter_ = std::make_unique<EnterNetNS>(ns_->name());
    ASSERT_TRUE(enter_->ok());
  }
  void TearDown() override {
    // Undoes SetUp in reverse: close the sockets, leave the namespace, then release it. Resetting
    // an empty pointer does nothing, so this also works when SetUp stopped early.
    listeners_.clear();
    enter_.reset();
    ns_.reset();
  }
  void Listen(const char* ip, int port) {
    auto l = std::make_unique<Listener>(ip, port);
    ASSERT_TRUE(l->ok()) << ip << ":" << port;
    listeners_[std::string(ip) + ":" + std::to_string(port)] = std::move(l);
  }
  // Discards the connection request without a reply, so the dial has to run into its timeout.
  void Drop(const char* ip, const char* port) {
    ASSERT_TRUE(ns_->Run({"nft", "add", "rule", "ip", "t", "in", "ip", "daddr", ip, "tcp", "dport", port, "drop"}));
  }
  // The key is "ip:port" as Listen builds it; at() throws for an endpoint without a listener.
  int Accepted(const std::string& key) { return listeners_.at(key)->Accepted(); }

  // Runs the check and returns its answer and how long it took.
  std::pair<bool, std::chrono::steady_clock::duration> Check() {
    auto start = std::chrono::steady_clock::now();
    bool up = IsInternetUp();
    return {up, std::chrono::steady_clock::now() - start};
  }

  std::unique_ptr<NetNS> ns_;
  std::unique_ptr<EnterNetNS> enter_;
  std::map<std::string, std::unique_ptr<Listener>> listeners_;
};

TEST_F(InternetCheckTest, FirstEndpointAnswersAndLaterOnesAreNotTried) {
  // All four listen, so a zero count below shows that an endpoint was not tried, not that it was
  // refused.
  Listen("1.1.1.1", 53);
  Listen("1.1.1.1", 443);
  Listen("8.8.8.8", 53);
  Listen("8.8.8.8", 443);
  auto [up, took] = Check();
  EXPECT_TRUE(up);
  EXPECT_LT(took, 500ms);
  EXPECT_EQ(Accepted("1.1.1.1:53"), 1);
  EXPECT_EQ(Accepted("1.1.1.1:443"), 0);
  EXPECT_EQ(Accepted("8.8.8.8:53"), 0);
  EXPECT_EQ(Accepted("8.8.8.8:443"), 0);
}

TEST_F(InternetCheckTest, BlockedDNSPortCostsOneSecondThenHTTPSAnswers) {
  Drop("1.1.1.1", "53");
  Listen("1.1.1.1", 443);
  Listen("8.8.8.8", 53);
  auto [up, took] = Check();
  EXPECT_TRUE(up);
  // The lower bound shows that the first probe waited for its 1 s timeout, with 50 ms of slack.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(Accepted("1.1.1.1:443"), 1);
  EXPECT_EQ(Accepted("8.8.8.8:53"), 0);
}

TEST_F(InternetCheckTest, RefusedEverywhereAnswersFalseAtOnce) {
  auto [up, took] = Check();
  EXPECT_FALSE(up);
  EXPECT_LT(took, 1s);
}

TEST_F(InternetCheckTest, OnlyTheLastEndpointAnswersAfterTheTimeOutsOfTheOthers) {
  Drop("1.1.1.1", "53");
  Drop("1.1.1.1", "443");
  Listen("8.8.8.8", 443);
  auto [up, took] = Check();  // 1 s + 1 s + refused
  EXPECT_TRUE(up);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(Accepted("8.8.8.8:443"), 1);
}

TEST_F(InternetCheckTest, AllDroppedStaysWithinTheTableBound) {
  Drop("1.1.1.1", "53");
  Drop("1.1.1.1", "443");
  Drop("8.8.8.8", "53");
  Drop("8.8.8.8", "443");
  auto [up, took] = Check();
  EXPECT_FALSE(up);
  // The four timeouts sum to 10 s; the bounds leave 100 ms below and 1.5 s above.
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 11500ms);
}

// Does not use the fixture, whose addresses on lo would make the endpoints reachable. The
// namespace object is declared before the one that enters it, so it is destroyed last.
TEST(InternetCheckNoRoute, AnswersFalseWithoutAnIPv4Route) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("inet-noroute");
  ASSERT_TRUE(ns.ok()) << ns.error();
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsInternetUp());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace palvenor::hostnet
