// Public socket rebinding: reopening the public socket on its port, and
// moving it to a new port (a re-port) after a handshake stall.
#include <unistd.h>

#include "pkg/connproxy/proxy.h"

#include <chrono>
#include <thread>

namespace palvenor::connproxy {

namespace {
void Wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
}
}  // namespace

Status Proxy::RebindPublicSocket() {
  auto old = conn_.load();
  if (!old) return Fail("rebind: proxy not started");
  WireAddr local = old->local();
  std::string text = local.String();
  // The port must be free before it can be bound again.
  old->Close(/*release_port=*/true);
  auto sock = bind_public_(local);
  // A task that was inside a send on the old socket as it closed holds the
  // port until it leaves that system call (longer on a busy host): try again
  // for a short while before giving the port up.
  for (int i = 0; !sock && i < 20 && !quit_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sock = bind_public_(local);
  }
  if (!sock) {
    // The closed socket stays in place; the data task leaves it out of its
    // wait until the next rebind or re-port.
    Wake(wake_fd_);
    return Fail(Wrap(fmt::format("rebind {}", text), sock.error()));
  }
  if (quit_.load()) {
    (*sock)->Close(true);
    return Fail("rebind: proxy stopped");
  }
  conn_.store(*sock);
  Wake(wake_fd_);
  config_.log("Proxy: rebind public socket {}", text);
  return {};
}

Result<int> Proxy::RebindPublicPort() {
  auto old = conn_.load();
  if (!old) return Fail("re-port: proxy not started");
  auto sock = bind_public_(WireAddr(0, 0));
  if (!sock) return Fail(Wrap("re-port", sock.error()));
  if (quit_.load()) {
    (*sock)->Close(true);
    return Fail("re-port: proxy stopped");
  }
  int port = (*sock)->port();
  std::string old_text = old->local().String();
  // The new socket is in place before the old one closes, so the proxy is
  // never without a public socket.
  conn_.store(*sock);
  old->Close(/*release_port=*/true);
  Wake(wake_fd_);
  {
    std::unique_lock lock(peers_mu_);
    recv_buf_tier_ = 0;
    scaleRecvBuffer(peers_.size());
    for (auto& [key, e] : peers_) e->clearStall();
  }
  config_.log("Proxy: re-port public socket {} -> :{}", old_text, port);
  return port;
}

}  // namespace palvenor::connproxy
