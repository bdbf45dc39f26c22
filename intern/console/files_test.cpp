#include "intern/console/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"

namespace palvenor::console {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TailFileTest, LastLines) {
  testutil::TempDir tmp;
  std::string f = tmp.file("log");
  testutil::WriteFile(f, "a\nb\nc\n");
  std::ostringstream out;
  EXPECT_THAT(TailFile(f, 2, out), ElementsAre("b\n", "c\n"));
  EXPECT_THAT(TailFile(f, 5, out), ElementsAre("a\n", "b\n", "c\n"));
  EXPECT_THAT(TailFile(f, 0, out), IsEmpty());
  testutil::WriteFile(f, "a\nb\nc");
  EXPECT_THAT(TailFile(f, 2, out), ElementsAre("b\n", "c"));
  testutil::WriteFile(f, "");
  EXPECT_THAT(TailFile(f, 2, out), IsEmpty());
  EXPECT_EQ(out.str(), "");
}

TEST(TailFileTest, CrossesBlockBoundary) {
  testutil::TempDir tmp;
  std::string f = tmp.file("log");
  std::string content;
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.append(49 - line.size(), '.');
    content += line + "\n";
  }
  ASSERT_EQ(content.size(), 5000u);
  testutil::WriteFile(f, content);
  std::ostringstream out;
  auto lines = TailFile(f, 90, out);
  ASSERT_EQ(lines.size(), 90u);
  EXPECT_TRUE(lines.front().starts_with("line 10 "));
  EXPECT_TRUE(lines.back().starts_with("line 99 "));
}

TEST(TailFileTest, MissingFilePrintsOneErrorLine) {
  std::ostringstream out;
  EXPECT_THAT(TailFile("/nonexistent/palvenor.log", 3, out), IsEmpty());
  EXPECT_EQ(out.str(), "Error: open /nonexistent/palvenor.log: no such file or directory\n");
}

TEST(FollowFileTest, PrintsAppendedLinesOnceAndHoldsPartialLine) {
  testutil::TempDir tmp;
  std::string f = tmp.file("log");
  testutil::WriteFile(f, "old line\n");
  std::mutex mu;
  std::stop_source stop;
  // The follower writes into a private stream; copy it under a lock.
  std::string seen;
  std::thread follower([&] {
    struct Tee : std::stringbuf {
      std::mutex* mu;
      std::string* seen;
      int sync() override {
        std::lock_guard lock(*mu);
        *seen = str();
        return 0;
      }
    } tee;
    tee.mu = &mu;
    tee.seen = &seen;
    std::ostream os(&tee);
    FollowFile(f, os, stop.get_token(), 20ms);
    os << std::flush;
  });
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen == want) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    ADD_FAILURE() << "have " << testing::PrintToString(seen) << " want " << testing::PrintToString(want);
    return false;
  };
  std::this_thread::sleep_for(60ms);
  {
    std::ofstream app(f, std::ios::app);
    app << "first\r\nsec" << std::flush;
  }
  wait_for("first\n");
  {
    std::ofstream app(f, std::ios::app);
    app << "ond\nthird\n" << std::flush;
  }
  wait_for("first\nsecond\nthird\n");
  std::this_thread::sleep_for(80ms);  // more polls print nothing new
  wait_for("first\nsecond\nthird\n");
  stop.request_stop();
  follower.join();
}

TEST(FollowFileTest, MissingFilePrintsErrorAndReturns) {
  std::ostringstream out;
  FollowFile("/nonexistent/x.log", out, std::stop_token{}, 10ms);
  EXPECT_EQ(out.str(), "Error: open /nonexistent/x.log: no such file or directory\n");
}

int Listen(const char* ip, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::listen(fd, 8);
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(ScanPortsTest, ReturnsOpenPortsSorted) {
  int a = Listen("127.0.0.1", AF_INET);
  int b = Listen("127.0.0.1", AF_INET);
  int pa = PortOf(a), pb = PortOf(b);
  // A port that was just closed is almost surely not listening.
  int c = Listen("127.0.0.1", AF_INET);
  int closed = PortOf(c);
  ::close(c);
  int lo = std::min(pa, pb), hi = std::max(pa, pb);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanPorts("127.0.0.1", {closed, hi, lo}), std::to_string(lo) + "," + std::to_string(hi));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ScanPorts("127.0.0.1", {closed}), "");
  EXPECT_EQ(ScanPorts("127.0.0.1", {lo, lo}), std::to_string(lo) + "," + std::to_string(lo));
  ::close(a);
  ::close(b);
}

TEST(ScanPortsTest, IPv6Loopback) {
  int a = Listen("::1", AF_INET6);
  if (a < 0 || PortOf(a) == 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(ScanPorts("::1", {PortOf(a)}), std::to_string(PortOf(a)));
  ::close(a);
}

}  // namespace
}  // namespace palvenor::console
