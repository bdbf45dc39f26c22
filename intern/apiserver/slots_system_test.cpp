// The host API's connection table under a flood from the underlay: nine
// outside addresses that open as many connections as they may, send
// nothing and reopen each one the moment it is closed, must not keep a
// peer on the tunnel from its identity answer. Runs in a throw-away network
// namespace (testns) whose addresses stand in for the node's underlay and
// tunnel addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/apiserver/host_greeting.h"
#include "intern/apiserver/server.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::apiserver {
namespace {

using namespace std::chrono_literals;

constexpr char kSelfGUID[] = "11111111-2222-3333-4444-555555555555";
constexpr char kNodeUnderlay[] = "198.51.100.10";
constexpr char kNodeTunnel[] = "10.77.0.1";
constexpr char kPeerTunnel[] = "10.77.0.5";

void Must(const std::vector<std::string>& argv) {
  auto res = system::GetRunner().Run(system::Command{.argv = argv});
  ASSERT_TRUE(res && res->ok()) << argv[0] << " " << argv[1] << ": " << (res ? res->combined() : res.error().text());
}

// A non-blocking TCP connection from source to to:port (connecting).
int ConnectFrom(const std::string& source, const std::string& to, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One identity request from source; the answer's body, "" when none came
// within the limit.
std::string AskIdentity(const std::string& source, const std::string& to, uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ConnectFrom(source, to, port);
  if (fd < 0) return "";
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[2048];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto body = got.find("\r\n\r\n");
  return got.starts_with("HTTP/1.1 200") && body != std::string::npos ? got.substr(body + 4) : "";
}

// Holds connections from each source that send nothing, reopening every
// one the server closes at once, until stopped.
class Flood {
 public:
  Flood(std::vector<std::string> sources, int per_source, uint16_t port)
      : sources_(std::move(sources)), per_source_(per_source), port_(port), thread_([this] { Run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  void Run() {
    struct Held {
      std::string source;
      int fd;
    };
    std::vector<Held> held;
    for (const auto& s : sources_) {
      for (int i = 0; i < per_source_; ++i) held.push_back({s, ConnectFrom(s, kNodeUnderlay, port_)});
    }
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const auto& h : held) fds.push_back({h.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 5);
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (held[i].fd >= 0) ::close(held[i].fd);
        held[i].fd = ConnectFrom(held[i].source, kNodeUnderlay, port_);
        ++reopened_;
      }
    }
    for (const auto& h : held) {
      if (h.fd >= 0) ::close(h.fd);
    }
  }

  std::vector<std::string> sources_;
  int per_source_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST(HostAPISlotsSystemTest, PeersOnTheTunnelAreAnsweredUnderAnUnderlayFlood) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    std::vector<std::string> flooders;
    for (int i = 11; i <= 19; ++i) flooders.push_back("198.51.100." + std::to_string(i));
    std::vector<std::string> addrs = flooders;
    for (const char* a : {kNodeUnderlay, kNodeTunnel, kPeerTunnel, "198.51.100.20"}) addrs.emplace_back(a);
    // On the namespace's own loopback: every address is local, none leaves.
    for (const auto& a : addrs) ASSERT_NO_FATAL_FAILURE(Must({"ip", "addr", "add", a + "/32", "dev", "lo"}));

    models::Config cfg;
    cfg.GUID = kSelfGUID;
    cfg.Wireguard.Network = "10.77.0.0/24";
    HostAPI server(ServerOptions{.port = kHostAPIPort, .config = [cfg] { return cfg; }});
    ASSERT_TRUE(server.Start());
    const std::string identity = std::string(kSelfGUID) + " " + std::string(kHostGreeting) + "\n";
    ASSERT_EQ(AskIdentity(kPeerTunnel, kNodeTunnel, kHostAPIPort, 1000ms), identity) << "answered without a flood";

    Flood flood(flooders, 8, kHostAPIPort);
    std::this_thread::sleep_for(500ms);  // the flood holds the table
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(AskIdentity(kPeerTunnel, kNodeTunnel, kHostAPIPort, 1000ms), identity);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
      std::this_thread::sleep_for(100ms);
    }
    // An outside client with a real request takes the place of a flooder's
    // connection that sent nothing.
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
      if (AskIdentity("198.51.100.20", kNodeUnderlay, kHostAPIPort, 1000ms) == identity) ++answered;
    }
    EXPECT_GE(answered, 4);
    EXPECT_GT(flood.reopened(), 0) << "the flood had its connections closed and reopened them";
  });
}

}  // namespace
}  // namespace palvenor::apiserver
