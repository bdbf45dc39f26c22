// Helpers for the proxy tests: sockets that stand in for WireGuard and for
// remote peers, WireGuard-shaped messages, captured log lines, and access to
// the proxy's internals.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {

class ProxyTestPeer {
 public:
  static void SetMaxPeers(Proxy& p, int n) { p.max_peers_ = n; }
  static void SetMaxAutoPerIP(Proxy& p, int n) { p.max_auto_per_ip_ = n; }
  static void SetBindPublic(Proxy& p, std::function<Result<std::shared_ptr<UdpSocket>>(WireAddr)> fn) {
    p.bind_public_ = std::move(fn);
  }
  static std::shared_ptr<UdpSocket> PublicSocket(Proxy& p) { return p.conn_.load(); }
  // The mac1 check made from this node's public key (null: none set).
  static std::shared_ptr<const Mac1Check> NodeKeyCheck(Proxy& p) { return p.mac1_.load(); }
  static std::shared_ptr<UdpSocket> EntrySocket(Proxy& p, std::string_view key) {
    std::shared_lock lock(p.peers_mu_);
    auto it = p.peers_.find(WireAddr::Parse(key)->bits());
    return it == p.peers_.end() ? nullptr : it->second->wg_sock.load();
  }
  // Closes an entry's loopback socket underneath it.
  static void CloseEntrySocket(Proxy& p, std::string_view key) {
    std::shared_lock lock(p.peers_mu_);
    auto it = p.peers_.find(WireAddr::Parse(key)->bits());
    if (it != p.peers_.end()) it->second->wg_sock.load()->Close();
  }
  static size_t SessionIndexCount(Proxy& p) {
    std::shared_lock lock(p.peers_mu_);
    return p.session_idx_.size();
  }
  // What the send path does with the sender index of WireGuard's handshake
  // for the entry under key.
  static void LearnSessionIndex(Proxy& p, uint32_t index, std::string_view key) {
    std::shared_ptr<PeerConn> e;
    {
      std::shared_lock lock(p.peers_mu_);
      e = p.peers_.at(WireAddr::Parse(key)->bits());
    }
    p.learnSessionIndex(index, e);
  }
  static bool HasSessionIndex(Proxy& p, uint32_t index) {
    std::shared_lock lock(p.peers_mu_);
    return p.session_idx_.contains(index);
  }
  static bool Done(Proxy& p) { return p.done_.load(); }
  static size_t HintCount(Proxy& p) {
    std::shared_lock lock(p.peers_mu_);
    return p.port_hints_ ? p.port_hints_->size() : 0;
  }
};

}  // namespace palvenor::connproxy

namespace palvenor::connproxy::testing {

using Bytes = std::vector<uint8_t>;

// A UDP socket of the test: a stand-in for WireGuard (on 127.0.0.128) or a
// remote peer (on 127.0.0.1).
class TestSocket {
 public:
  explicit TestSocket(uint32_t ip = 0x7f000001, uint16_t port = 0) {
    sock_ = *UdpSocket::Bind(WireAddr(ip, port));
  }
  WireAddr addr() const { return sock_->local(); }
  int fd() const { return sock_->fd(); }
  uint16_t port() const { return sock_->port(); }
  void Send(std::span<const uint8_t> data, WireAddr to) { ASSERT_TRUE(sock_->SendTo(data, to)); }
  struct Got {
    Bytes data;
    WireAddr from;
  };
  std::optional<Got> Recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    pollfd p{sock_->fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(sock_->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Got{std::move(buf), WireAddr::FromSockaddr(sa)};
  }
  // Receives until nothing arrives for `quiet`.
  std::vector<Got> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    std::vector<Got> out;
    while (auto g = Recv(quiet)) out.push_back(std::move(*g));
    return out;
  }

 private:
  std::shared_ptr<UdpSocket> sock_;
};

inline WireAddr Local(uint16_t port) { return WireAddr(0x7f000001, port); }
inline WireAddr Loop(uint16_t port) { return WireAddr(kLoopbackIP, port); }

inline void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// WireGuard-shaped messages with recognisable content.
inline Bytes WGInitiation(uint32_t sender, uint8_t fill = 0x11) {
  Bytes b(kWGInitiationSize, fill);
  b[0] = 1, b[1] = b[2] = b[3] = 0;
  PutLE32(b, 4, sender);
  return b;
}
inline Bytes WGResponse(uint32_t sender, uint32_t receiver, uint8_t fill = 0x22) {
  Bytes b(kWGResponseSize, fill);
  b[0] = 2, b[1] = b[2] = b[3] = 0;
  PutLE32(b, 4, sender);
  PutLE32(b, 8, receiver);
  return b;
}
inline Bytes WGCookie(uint32_t receiver, uint8_t fill = 0x33) {
  Bytes b(kWGCookieReplySize, fill);
  b[0] = 3, b[1] = b[2] = b[3] = 0;
  PutLE32(b, 4, receiver);
  return b;
}
inline Bytes WGTransport(uint32_t receiver, size_t size, uint8_t fill = 0x44) {
  Bytes b(size, fill);
  b[0] = 4, b[1] = b[2] = b[3] = 0;
  PutLE32(b, 4, receiver);
  for (size_t i = 16; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + fill);
  return b;
}

// Log lines of the three callbacks, with the level in front: "I ", "D ", "T ".
class LogCapture {
 public:
  LogFunc Info() { return Make("I "); }
  LogFunc Debug() { return Make("D "); }
  LogFunc Trace() { return Make("T "); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }
  // Waits up to 2 s for a line containing part.
  bool WaitFor(std::string_view part) {
    for (int i = 0; i < 200; ++i) {
      if (Has(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  LogFunc Make(std::string prefix) {
    return LogFunc([this, prefix](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(prefix + std::string(line));
    });
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A proxy with a stand-in for WireGuard, logging into a capture.
struct ProxyUnderTest {
  explicit ProxyUnderTest(std::string guid = "", bool start = true) : wg(kLoopbackIP) {
    Config c;
    c.wg_port = wg.port();
    c.transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
    c.log = logs.Info();
    c.log_debug = logs.Debug();
    c.log_trace = logs.Trace();
    c.guid = std::move(guid);
    proxy = *Proxy::NewProxy(std::move(c));
    if (start) {
      EXPECT_TRUE(proxy->Start());
    }
  }
  uint16_t port() const { return proxy->Addr()->port(); }
  WireAddr public_addr() const { return Local(port()); }

  LogCapture logs;
  TestSocket wg;
  std::unique_ptr<Proxy> proxy;
};

// Installs a fake clock for the life of the object.
class FakeClockScope {
 public:
  FakeClockScope() : clock_(std::make_shared<FakeClock>(Time::FromUnix(1'800'000'000))) { SetClock(clock_); }
  ~FakeClockScope() { SetClock(nullptr); }
  void Advance(Duration d) { clock_->Advance(d); }
  FakeClock& clock() { return *clock_; }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// A loopback port that was free a moment ago.
inline uint16_t FreeLoopbackPort() {
  TestSocket s(kLoopbackIP);
  return s.port();
}

// Polls cond for up to 2 s.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace palvenor::connproxy::testing
