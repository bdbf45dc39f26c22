// Loopback packet rate through two connection proxies.
//
// A socket standing in for WireGuard on side A sends 1408-byte WireGuard
// transport messages to A's entry for B; they cross A's sender task, the
// public sockets and B's receive loop, and arrive at B's WireGuard stand-in.
// The same traffic sent straight from socket to socket is the no-proxy base.
// Prints packets per second, throughput, loss, heap allocations per packet
// on the proxy path, the proxies' CPU time per packet (both proxies' tasks
// together; in brackets the part in user space), and the ratio of each
// proxied run to the base.
//
// Then one packet at a time goes there and back (a ping-pong, 2000 times),
// and the median round trip through the proxies is compared with the direct
// one: the latency the two proxies add (four proxy hops per round trip).
// Once back to back, once paced (a packet every 3 ms, as a ping sends them,
// 500 times), where every task has gone to sleep before the next packet.
//
// Usage: proxy_rate_bench [seconds per run, default 3]
// Build with RelWithDebInfo for meaningful figures.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacketSize = 1408;  // 32 + 16 * 86: a valid transport length
constexpr int kBurst = 32;
constexpr uint64_t kWindow = 1024;  // packets in flight at most
constexpr std::chrono::microseconds kPingGap{3000};

void BigBuffers(int fd) {
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

// CPU time (in seconds) of this process's threads whose name starts with
// "proxy-": the proxies' data-path tasks, all of it and the part spent in
// user space (the proxy's own code; the rest is the kernel's datagram work).
struct ProxyCpu {
  double total = 0;
  double user = 0;
};
ProxyCpu ProxyThreadSeconds() {
  long user_ticks = 0;
  long system_ticks = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return {};
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + ent->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind("proxy-", 0) != 0) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // Fields after the name in parentheses; utime and stime are fields 14, 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) user_ticks += std::stol(field);
      if (i == 15) system_ticks += std::stol(field);
    }
  }
  ::closedir(d);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(user_ticks + system_ticks) / hz, static_cast<double>(user_ticks) / hz};
}

struct Result {
  double pps = 0;
  double loss = 0;
  double allocs_per_packet = 0;
  double cpu_us_per_packet = 0;
  double user_us_per_packet = 0;
  double rtt_us = 0;
  double paced_rtt_us = 0;
};

// Sends from `from` to `to` for `seconds`, counting what `sink` receives.
Result Run(UdpSocket& from, WireAddr to, UdpSocket& sink, double seconds) {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread rx([&] {
    std::vector<uint8_t> bufs(kBurst * 2048);
    std::vector<mmsghdr> msgs(kBurst);
    std::vector<iovec> iov(kBurst);
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{sink.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (int i = 0; i < kBurst; ++i) {
        iov[i] = {bufs.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      auto n = sink.RecvBatch(msgs);
      if (n && *n > 0) received.fetch_add(static_cast<uint64_t>(*n), std::memory_order_relaxed);
    }
  });

  std::vector<uint8_t> pkt(kPacketSize, 0x5a);
  pkt[0] = 4, pkt[1] = pkt[2] = pkt[3] = 0;
  sockaddr_in dest = to.ToSockaddr();
  std::vector<mmsghdr> msgs(kBurst);
  std::vector<iovec> iov(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    iov[i] = {pkt.data(), pkt.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &dest;
    msgs[i].msg_hdr.msg_namelen = sizeof dest;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Warm-up, then the timed run.
  uint64_t sent = 0;
  auto send_for = [&](double secs) {
    auto end = Clock::now() + std::chrono::duration<double>(secs);
    while (Clock::now() < end) {
      if (sent - received.load(std::memory_order_relaxed) > kWindow) {
        std::this_thread::yield();
        continue;
      }
      if (auto n = from.SendBatch(msgs); n && *n > 0) sent += static_cast<uint64_t>(*n);
    }
  };
  send_for(0.3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t sent0 = sent;
  uint64_t recv0 = received.load();
  uint64_t alloc0 = palvenor::bench::AllocationCount();
  ProxyCpu cpu0 = ProxyThreadSeconds();
  auto t0 = Clock::now();
  send_for(seconds);
  auto t1 = Clock::now();
  uint64_t recv1 = received.load();
  uint64_t allocs = palvenor::bench::AllocationCount() - alloc0;
  ProxyCpu cpu1 = ProxyThreadSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t recv_all = received.load();
  stop = true;
  rx.join();
  double dt = std::chrono::duration<double>(t1 - t0).count();
  Result r;
  r.pps = static_cast<double>(recv1 - recv0) / dt;
  uint64_t s = sent - sent0;
  r.loss = s ? 1.0 - static_cast<double>(recv_all - recv0) / static_cast<double>(s) : 0;
  r.allocs_per_packet = recv1 > recv0 ? static_cast<double>(allocs) / static_cast<double>(recv1 - recv0) : 0;
  if (recv1 > recv0) {
    r.cpu_us_per_packet = (cpu1.total - cpu0.total) * 1e6 / static_cast<double>(recv1 - recv0);
    r.user_us_per_packet = (cpu1.user - cpu0.user) * 1e6 / static_cast<double>(recv1 - recv0);
  }
  return r;
}

// Median round trip of one datagram from a to b and back, in microseconds.
double PingPong(UdpSocket& a, WireAddr a_to_b, UdpSocket& b, WireAddr b_to_a, int rounds,
                std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  std::vector<uint8_t> pkt(128, 0x11);
  pkt[0] = 4, pkt[1] = pkt[2] = pkt[3] = 0;
  std::vector<uint8_t> buf(2048);
  std::vector<double> rtts;
  auto recv_one = [&](UdpSocket& s) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    return ::recv(s.fd(), buf.data(), buf.size(), 0) > 0;
  };
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      if (!recv_one(b)) return;
      (void)b.SendTo(pkt, b_to_a);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    (void)a.SendTo(pkt, a_to_b);
    if (!recv_one(a)) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  echo.join();
  if (rtts.empty()) return 0;
  std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
  return rtts[rtts.size() / 2];
}

std::unique_ptr<Proxy> MakeProxy(uint16_t wg_port) {
  Config c;
  c.wg_port = wg_port;
  c.transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  auto p = Proxy::NewProxy(std::move(c));
  if (!p || !(*p)->Start()) {
    std::fprintf(stderr, "cannot start proxy\n");
    std::exit(1);
  }
  return std::move(*p);
}

Result RunProxied(Cloaking mode, double seconds) {
  auto wg_a = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  auto wg_b = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  BigBuffers(wg_a->fd());
  BigBuffers(wg_b->fd());
  auto a = MakeProxy(wg_a->port());
  auto b = MakeProxy(wg_b->port());
  BigBuffers(a->peerOutboundConnByAddr({})->fd());
  BigBuffers(b->peerOutboundConnByAddr({})->fd());
  WireAddr a_pub(0x7f000001, a->Addr()->port());
  WireAddr b_pub(0x7f000001, b->Addr()->port());
  int la = a->RegisterPeer(b_pub.String(), mode, PeerGUID{"b"}, PeerName{"b"}, EndpointKind::kStatic);
  int lb = b->RegisterPeer(a_pub.String(), mode, PeerGUID{"a"}, PeerName{"a"}, EndpointKind::kStatic);
  Result r = Run(*wg_a, WireAddr(kLoopbackIP, static_cast<uint16_t>(la)), *wg_b, seconds);
  r.rtt_us = PingPong(*wg_a, WireAddr(kLoopbackIP, static_cast<uint16_t>(la)), *wg_b,
                      WireAddr(kLoopbackIP, static_cast<uint16_t>(lb)), 2000);
  r.paced_rtt_us = PingPong(*wg_a, WireAddr(kLoopbackIP, static_cast<uint16_t>(la)), *wg_b,
                            WireAddr(kLoopbackIP, static_cast<uint16_t>(lb)), 500, kPingGap);
  a->Stop();
  b->Stop();
  return r;
}

Result RunDirect(double seconds) {
  auto src = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  auto dst = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  BigBuffers(src->fd());
  BigBuffers(dst->fd());
  Result r = Run(*src, dst->local(), *dst, seconds);
  r.rtt_us = PingPong(*src, dst->local(), *dst, src->local(), 2000);
  r.paced_rtt_us = PingPong(*src, dst->local(), *dst, src->local(), 500, kPingGap);
  return r;
}

void Print(const char* name, const Result& r, const Result* base) {
  double gbps = r.pps * kPacketSize * 8 / 1e9;
  std::printf("%-16s %10.0f pkt/s %7.2f Gbit/s  loss %5.2f%%  allocs/pkt %.4f  proxy CPU %.2f us/pkt (user %.2f)", name,
              r.pps, gbps, r.loss * 100, r.allocs_per_packet, r.cpu_us_per_packet, r.user_us_per_packet);
  std::printf("  median RTT %.1f us, paced %.1f us", r.rtt_us, r.paced_rtt_us);
  if (base != nullptr && base->pps > 0) {
    std::printf("  ratio %.3f  added RTT %+.1f us, paced %+.1f us", r.pps / base->pps, r.rtt_us - base->rtt_us,
                r.paced_rtt_us - base->paced_rtt_us);
  }
  std::printf("\n");
}

}  // namespace
}  // namespace palvenor::connproxy

int main(int argc, char** argv) {
  using namespace palvenor::connproxy;
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  std::printf("%zu-byte WireGuard transport messages, %.1f s per run, loopback\n", kPacketSize, seconds);
  Result base = RunDirect(seconds);
  Print("no proxy", base, nullptr);
  Result plain = RunProxied(Cloaking::kPlain, seconds);
  Print("proxy plain", plain, &base);
  Result cloaked = RunProxied(Cloaking::kCloaked, seconds);
  Print("proxy cloaked", cloaked, &base);
  return 0;
}
