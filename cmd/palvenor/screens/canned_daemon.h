// A real RPC server with a canned "Daemon" method table on a Unix socket,
// serving each connection on a thread of its own: what the screens' tests
// and benchmarks read instead of a daemon.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "intern/rpc/server.h"

namespace palvenor::screens::testing {

// A reply that is always the same.
inline rpc::Method Answer(rpc::Map reply) {
  return [reply](const rpc::Map&, rpc::Map& out) -> Status {
    out = reply;
    return {};
  };
}

class CannedDaemon {
 public:
  CannedDaemon(const std::string& path, std::map<std::string, rpc::Method> methods) : path_(path) {
    (void)server_.Register("Daemon", std::move(methods));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.emplace_back([this, c] { server_.ServeConn(c); });
      }
    });
  }
  ~CannedDaemon() {
    acceptor_.request_stop();
    acceptor_.join();
    conns_.clear();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 // The socket is bound and listening.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string path_;
  rpc::Server server_;
  int fd_ = -1;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace palvenor::screens::testing
