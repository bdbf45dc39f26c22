// Runs one bare relay (bench/bare_relay.h) for the tunnel benchmark
// (bench/tunnel_bench.sh), in the place of a connection proxy: the public
// socket on the given port of every address, the entry socket on a free
// port of 127.0.0.128 (where the proxy has its entries); datagrams from
// WireGuard go to the peer, all others to WireGuard on 127.0.0.1.
//
// Usage: bare_relay_standalone <public port> <wireguard port> <peer ip:port>
// Prints "loopback-port <n>" (the entry socket's port) once ready, then runs
// until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bare_relay.h"

namespace {

// Where the proxy puts its entry sockets too.
constexpr uint32_t kEntryIP = 0x7f000080;  // 127.0.0.128

bool ParsePort(const char* s, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

sockaddr_in Addr(uint32_t ip_host_order, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip_host_order);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t public_port = 0, wg_port = 0, peer_port = 0;
  std::string peer = argc == 4 ? argv[3] : "";
  auto colon = peer.rfind(':');
  sockaddr_in peer_addr{};
  peer_addr.sin_family = AF_INET;
  if (argc != 4 || !ParsePort(argv[1], public_port) || !ParsePort(argv[2], wg_port) || colon == std::string::npos ||
      !ParsePort(peer.c_str() + colon + 1, peer_port) ||
      ::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &peer_addr.sin_addr) != 1) {
    std::fprintf(stderr, "usage: %s <public port> <wireguard port> <peer ip:port>\n", argv[0]);
    return 2;
  }
  peer_addr.sin_port = htons(peer_port);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  palvenor::bench::BareRelay relay(Addr(kEntryIP, 0), Addr(INADDR_ANY, public_port),
                                   Addr(INADDR_LOOPBACK, wg_port));
  relay.SetPeer(peer_addr);
  std::printf("loopback-port %d\n", ntohs(relay.entry().sin_port));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
