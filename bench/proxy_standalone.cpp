// Runs one connection proxy with one registered peer, for the tunnel
// benchmark (bench/tunnel_bench.sh): WireGuard listens on the internal port
// and uses the printed loopback endpoint as the peer's endpoint.
//
// Usage: proxy_standalone <public port> <wireguard internal port> <peer ip:port> plain|cloaked
// Prints "loopback-port <n>" once ready, then runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "pkg/connproxy/proxy.h"

int main(int argc, char** argv) {
  using namespace palvenor::connproxy;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <public port> <wg port> <peer ip:port> plain|cloaked\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Config c;
  c.listen_port = std::atoi(argv[1]);
  c.wg_port = std::atoi(argv[2]);
  c.transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  c.log = LogFunc([](std::string_view line) { std::cerr << line << "\n"; });
  auto proxy = Proxy::NewProxy(std::move(c));
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().text().c_str());
    return 1;
  }
  if (auto st = (*proxy)->Start(); !st) {
    std::fprintf(stderr, "cannot start proxy on :%s: %s\n", argv[1], st.error().text().c_str());
    return 1;
  }
  Cloaking mode = std::string(argv[4]) == "cloaked" ? Cloaking::kCloaked : Cloaking::kPlain;
  int port = (*proxy)->RegisterPeer(argv[3], mode, PeerGUID{"peer"}, PeerName{"peer"}, EndpointKind::kStatic);
  if (port == 0) return 1;
  std::printf("loopback-port %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*proxy)->Stop();
  return 0;
}
