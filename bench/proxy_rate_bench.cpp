// Loopback packet rate through two connection proxies.
//
// A socket standing in for WireGuard on side A sends 1408-byte WireGuard
// transport messages to A's entry for B; they cross A's data task, the
// public sockets and B's data task, and arrive at B's WireGuard stand-in.
// The same traffic sent straight from socket to socket is the no-proxy base,
// and the same through two bare relays (bench/bare_relay.h: one epoll thread
// each, the proxy's socket layout, no proxy logic) is the floor of a relay's
// round trip; at rate it is no floor, as it sends each datagram on its own
// where the proxy sends runs of them as one segmented send.
// Prints packets per second, throughput, loss, heap allocations per packet
// on the relayed path, the relays' CPU time per packet (both proxies' tasks
// together; in brackets the part in user space), and the ratio of each
// relayed run to the base.
//
// Then round trips: one datagram at a time goes there and back, through no
// relay, the two bare relays, two bare relays with a thread per direction
// (as the proxy had before: "split relay") and the two proxies (plain and cloaked);
// a round trip crosses a relay four times (out and back, at both ends). Once
// back to back, once paced (a datagram every 3 ms, as a ping sends them),
// where every thread has gone to sleep before the next datagram. The paths
// take turns, a short run each, for several rounds, so that a busy host
// affects them alike. Each relayed path's added time is given per crossing,
// with the relay threads' CPU time per crossing, and its cost over the bare
// relay per crossing: for a proxy the part of a crossing that is its own,
// the rest being this machine's cost of waking a thread and moving a
// datagram.
//
// Usage: proxy_rate_bench [seconds per run, default 3] [rounds, default 5]
//        proxy_rate_bench --rtt [rounds]     (the round trips only)
// --spin first adds a row for two relays that poll without sleeping: the
// round trip without the wake-ups, at the price of two cores kept busy while
// the round trips run.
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
#include "bench/bare_relay.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPacketSize = 1408;  // 32 + 16 * 86: a valid transport length
constexpr int kBurst = 32;
constexpr uint64_t kWindow = 1024;  // packets in flight at most
constexpr std::chrono::microseconds kPingGap{3000};
constexpr int kBackToBackPerRound = 400;
constexpr int kPacedPerRound = 100;

void BigBuffers(int fd) {
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

// CPU time (in seconds) of this process's threads whose name starts with
// prefix: the relays' data-path tasks ("proxy-" for the proxies), all of it
// and the part spent in user space (the relay's own code; the rest is the
// kernel's datagram work).
struct RelayCpu {
  double total = 0;
  double user = 0;
};
RelayCpu RelayThreadSeconds(const std::string& prefix) {
  if (prefix.empty()) return {};
  long user_ticks = 0;
  long system_ticks = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return {};
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + ent->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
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

// On-CPU time (in nanoseconds, from the scheduler's own account) of this
// process's relay threads: the proxies' tasks and the bare relays (not the
// spinning ones, which are busy all the time).
uint64_t RelayThreadNanos() {
  uint64_t ns = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + ent->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind("proxy-", 0) != 0 && comm.rfind("bare-relay", 0) != 0) continue;
    uint64_t on_cpu = 0;
    if (std::ifstream(base + "/schedstat") >> on_cpu) ns += on_cpu;
  }
  ::closedir(d);
  return ns;
}

struct Result {
  double pps = 0;
  double loss = 0;
  double allocs_per_packet = 0;
  double cpu_us_per_packet = 0;
  double user_us_per_packet = 0;
};

// Sends from `from` to `to` for `seconds`, counting what `sink` receives;
// the CPU time is that of the threads named with relay_prefix (none when it
// is empty).
Result Run(UdpSocket& from, WireAddr to, UdpSocket& sink, double seconds, const std::string& relay_prefix) {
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
  RelayCpu cpu0 = RelayThreadSeconds(relay_prefix);
  auto t0 = Clock::now();
  send_for(seconds);
  auto t1 = Clock::now();
  uint64_t recv1 = received.load();
  uint64_t allocs = palvenor::bench::AllocationCount() - alloc0;
  RelayCpu cpu1 = RelayThreadSeconds(relay_prefix);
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

// Round trips of one datagram from a to b and back, in microseconds, a gap
// after each.
void PingPong(UdpSocket& a, WireAddr a_to_b, UdpSocket& b, WireAddr b_to_a, int rounds, std::chrono::microseconds gap,
              std::vector<double>& rtts) {
  std::vector<uint8_t> pkt(128, 0x11);
  pkt[0] = 4, pkt[1] = pkt[2] = pkt[3] = 0;
  std::vector<uint8_t> buf(2048);
  auto recv_one = [&](UdpSocket& s) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    return ::recv(s.fd(), buf.data(), buf.size(), 0) > 0;
  };
  std::vector<uint8_t> echo_buf(2048);
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      pollfd p{b.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0 || ::recv(b.fd(), echo_buf.data(), echo_buf.size(), 0) <= 0) return;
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

sockaddr_in LoopbackAddr(const UdpSocket& s) { return s.local().ToSockaddr(); }
WireAddr ToWire(const sockaddr_in& sa) { return WireAddr::FromSockaddr(sa); }

// A way from one WireGuard stand-in to the other and back: straight, through
// two bare relays or through two proxies.
struct RelayPath {
  std::string name;
  int crossings = 0;
  bool spins = false;
  std::shared_ptr<UdpSocket> a, b;
  WireAddr a_to_b, b_to_a;
  std::unique_ptr<palvenor::bench::BareRelay> relay_a, relay_b;
  std::unique_ptr<Proxy> proxy_a, proxy_b;
  std::vector<double> back_to_back, paced;
  // The relay threads' CPU time during this path's turns, in nanoseconds.
  uint64_t back_to_back_cpu = 0, paced_cpu = 0;

  void Stop() {
    if (proxy_a) proxy_a->Stop();
    if (proxy_b) proxy_b->Stop();
    relay_a.reset();
    relay_b.reset();
  }
};

std::unique_ptr<RelayPath> DirectPath() {
  auto p = std::make_unique<RelayPath>();
  p->name = "no relay";
  p->a = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  p->b = *UdpSocket::Bind(WireAddr(kLoopbackIP, 0));
  BigBuffers(p->a->fd());
  BigBuffers(p->b->fd());
  p->a_to_b = p->b->local();
  p->b_to_a = p->a->local();
  return p;
}

using RelayThreads = palvenor::bench::BareRelay::Threads;

std::unique_ptr<RelayPath> BareRelayPath(RelayThreads threads = RelayThreads::kOne) {
  auto p = DirectPath();
  p->name = threads == RelayThreads::kSpin    ? "spinning relay"
            : threads == RelayThreads::kSplit ? "split relay"
                                              : "bare relay";
  p->crossings = 4;
  p->spins = threads == RelayThreads::kSpin;
  p->relay_a = std::make_unique<palvenor::bench::BareRelay>(LoopbackAddr(*p->a), threads);
  p->relay_b = std::make_unique<palvenor::bench::BareRelay>(LoopbackAddr(*p->b), threads);
  p->relay_a->SetPeer(p->relay_b->public_addr());
  p->relay_b->SetPeer(p->relay_a->public_addr());
  p->a_to_b = ToWire(p->relay_a->entry());
  p->b_to_a = ToWire(p->relay_b->entry());
  return p;
}

std::unique_ptr<RelayPath> ProxyPath(Cloaking mode) {
  auto p = DirectPath();
  p->name = mode == Cloaking::kCloaked ? "proxy cloaked" : "proxy plain";
  p->crossings = 4;
  p->proxy_a = MakeProxy(p->a->port());
  p->proxy_b = MakeProxy(p->b->port());
  BigBuffers(p->proxy_a->peerOutboundConnByAddr({})->fd());
  BigBuffers(p->proxy_b->peerOutboundConnByAddr({})->fd());
  WireAddr a_pub(0x7f000001, p->proxy_a->Addr()->port());
  WireAddr b_pub(0x7f000001, p->proxy_b->Addr()->port());
  int la = p->proxy_a->RegisterPeer(b_pub.String(), mode, PeerGUID{"b"}, PeerName{"b"}, EndpointKind::kStatic);
  int lb = p->proxy_b->RegisterPeer(a_pub.String(), mode, PeerGUID{"a"}, PeerName{"a"}, EndpointKind::kStatic);
  p->a_to_b = WireAddr(kLoopbackIP, static_cast<uint16_t>(la));
  p->b_to_a = WireAddr(kLoopbackIP, static_cast<uint16_t>(lb));
  return p;
}

void PrintRate(const char* name, const Result& r, const Result* base) {
  double gbps = r.pps * kPacketSize * 8 / 1e9;
  std::printf("%-16s %10.0f pkt/s %7.2f Gbit/s  loss %5.2f%%  allocs/pkt %.4f  relay CPU %.2f us/pkt (user %.2f)", name,
              r.pps, gbps, r.loss * 100, r.allocs_per_packet, r.cpu_us_per_packet, r.user_us_per_packet);
  if (base != nullptr && base->pps > 0) std::printf("  ratio %.3f", r.pps / base->pps);
  std::printf("\n");
}

void Rates(double seconds) {
  std::printf("%zu-byte WireGuard transport messages, %.1f s per run, loopback\n", kPacketSize, seconds);
  Result base;
  {
    auto p = DirectPath();
    base = Run(*p->a, p->a_to_b, *p->b, seconds, "");
  }
  PrintRate("no relay", base, nullptr);
  {
    auto p = BareRelayPath();
    Result r = Run(*p->a, p->a_to_b, *p->b, seconds, "bare-relay");
    p->Stop();
    PrintRate("bare relay", r, &base);
  }
  for (Cloaking mode : {Cloaking::kPlain, Cloaking::kCloaked}) {
    auto p = ProxyPath(mode);
    Result r = Run(*p->a, p->a_to_b, *p->b, seconds, "proxy-");
    p->Stop();
    PrintRate(p->name.c_str(), r, &base);
  }
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void RoundTrips(int rounds, bool spin) {
  std::vector<std::unique_ptr<RelayPath>> paths;
  paths.push_back(DirectPath());
  paths.push_back(BareRelayPath());
  paths.push_back(BareRelayPath(RelayThreads::kSplit));
  paths.push_back(ProxyPath(Cloaking::kPlain));
  paths.push_back(ProxyPath(Cloaking::kCloaked));
  // Two threads that never sleep, from here to the end of the table.
  if (spin) paths.push_back(BareRelayPath(RelayThreads::kSpin));
  // The first exchanges through each path (the proxies' first packets, page
  // faults) are not timed.
  for (auto& p : paths) {
    std::vector<double> warm;
    PingPong(*p->a, p->a_to_b, *p->b, p->b_to_a, 50, std::chrono::microseconds(0), warm);
  }
  // Only one path carries traffic at a time, so the relay threads' CPU time
  // during a path's turn is that path's.
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      uint64_t cpu0 = RelayThreadNanos();
      PingPong(*p->a, p->a_to_b, *p->b, p->b_to_a, kBackToBackPerRound, std::chrono::microseconds(0), p->back_to_back);
      p->back_to_back_cpu += RelayThreadNanos() - cpu0;
    }
    for (auto& p : paths) {
      uint64_t cpu0 = RelayThreadNanos();
      PingPong(*p->a, p->a_to_b, *p->b, p->b_to_a, kPacedPerRound, kPingGap, p->paced);
      p->paced_cpu += RelayThreadNanos() - cpu0;
    }
  }
  for (auto& p : paths) p->Stop();

  std::printf("\nround trips of a 128-byte datagram, %d rounds taking turns (%d back to back, %d paced at %lld ms "
              "per path and round); microseconds\n",
              rounds, kBackToBackPerRound, kPacedPerRound,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kPingGap).count()));
  std::printf("%-14s %9s | %-46s | %-46s\n", "", "", "back to back", "paced");
  std::printf("%-14s %9s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s %7s\n", "path", "crossings", "median", "p90",
              "added", "/cross", "/c>bare", "cpu/c", "median", "p90", "added", "/cross", "/c>bare", "cpu/c");
  auto cpu_per_crossing = [](const RelayPath& p, uint64_t ns, size_t trips) {
    return trips > 0 ? static_cast<double>(ns) / 1e3 / static_cast<double>(trips * p.crossings) : 0.0;
  };
  const RelayPath& base = *paths[0];
  const RelayPath& bare = *paths[1];
  const double base_b = Quantile(base.back_to_back, 0.5), base_p = Quantile(base.paced, 0.5);
  const double bare_b = Quantile(bare.back_to_back, 0.5), bare_p = Quantile(bare.paced, 0.5);
  for (const auto& p : paths) {
    const double mb = Quantile(p->back_to_back, 0.5), mp = Quantile(p->paced, 0.5);
    std::printf("%-14s %9d | %7.1f %7.1f", p->name.c_str(), p->crossings, mb, Quantile(p->back_to_back, 0.9));
    if (p->crossings > 0) {
      std::printf(" %+7.1f %7.1f", mb - base_b, (mb - base_b) / p->crossings);
    } else {
      std::printf(" %7s %7s", "", "");
    }
    if (p.get() != &bare && p->crossings > 0) {
      std::printf(" %+7.1f", (mb - bare_b) / p->crossings);
    } else {
      std::printf(" %7s", "");
    }
    if (p->crossings > 0 && !p->spins) {
      std::printf(" %7.1f", cpu_per_crossing(*p, p->back_to_back_cpu, p->back_to_back.size()));
    } else {
      std::printf(" %7s", "");
    }
    std::printf(" | %7.1f %7.1f", mp, Quantile(p->paced, 0.9));
    if (p->crossings > 0) std::printf(" %+7.1f %7.1f", mp - base_p, (mp - base_p) / p->crossings);
    if (p.get() != &bare && p->crossings > 0) {
      std::printf(" %+7.1f", (mp - bare_p) / p->crossings);
    } else if (p->crossings > 0) {
      std::printf(" %7s", "");
    }
    if (p->crossings > 0 && !p->spins) std::printf(" %7.1f", cpu_per_crossing(*p, p->paced_cpu, p->paced.size()));
    std::printf("\n");
  }
  std::printf("(added: over no relay; /cross: added per crossing; /c>bare: the cost over the bare relay per crossing "
              "(for a proxy, its own work); cpu/c: the relay threads' CPU time per crossing, "
              "user and kernel; the rest of a crossing is waiting for a thread to wake)\n");
}

}  // namespace
}  // namespace palvenor::connproxy

int main(int argc, char** argv) {
  using namespace palvenor::connproxy;
  bool spin = argc > 1 && std::string(argv[1]) == "--spin";
  if (spin) {
    --argc;
    ++argv;
  }
  bool rtt_only = argc > 1 && std::string(argv[1]) == "--rtt";
  double seconds = 3.0;
  int rounds = 5;
  if (rtt_only) {
    if (argc > 2) rounds = std::atoi(argv[2]);
  } else {
    if (argc > 1) seconds = std::atof(argv[1]);
    if (argc > 2) rounds = std::atoi(argv[2]);
  }
  if (seconds <= 0) seconds = 3.0;
  if (rounds <= 0) rounds = 5;
  if (!rtt_only) Rates(seconds);
  RoundTrips(rounds, spin);
  return 0;
}
