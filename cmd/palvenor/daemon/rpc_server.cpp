/*
 * Serves the daemon's methods on a Unix socket. Start hands the method map to the RPC server,
 * binds the socket and starts one acceptor thread, which gives each accepted connection a detached
 * thread. Those threads hold the shared block by shared pointer and are listed in it under its
 * mutex, so Shutdown can wake them and wait for them. A pipe wakes the acceptor from its endless
 * poll.
 */
#include "cmd/palvenor/daemon/rpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cmd/palvenor/daemon/events.h"
#include "intern/config/manager.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace palvenor::daemon {

AgentRpcServer::AgentRpcServer() {
  methods_["WaitForEvent"] = [](const rpc::Map&, rpc::Map& reply) -> Status {
    reply["Type"] = WaitForEvent();
    return {};
  };
  methods_["Version"] = [](const rpc::Map&, rpc::Map& reply) -> Status {
    reply["NodeType"] = config::NodeType();
    reply["Version"] = config::Version();
    reply["Build"] = config::Build();
    reply["AccountID"] = config::GetConfigManager().GetConfigCopy().AccountID;
    return {};
  };
}

AgentRpcServer::~AgentRpcServer() { Shutdown(); }

// A later method of the same name replaces the earlier one, the two built-in ones included.
void AgentRpcServer::AddMethod(const std::string& name, rpc::Method method) { methods_[name] = std::move(method); }

Status AgentRpcServer::Start(const std::string& socket_path) {
  if (auto st = shared_->server.Register("Daemon", methods_); !st) return st;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108-byte sun_path of Linux, 107 characters pass and
  // 108 are refused.
  if (socket_path.size() >= sizeof addr.sun_path) return Failf("socket path too long: {}", socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap("socket", ErrnoError(errno)));
  // A socket left by a daemon that did not stop cleanly. unlink removes a
  // link itself, never what it points to.
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(fmt::format("listen unix {}", socket_path), ErrnoError(err)));
  }
  // Every local user may call the daemon; methods that change settings are
  // the daemon's to guard.
  ::chmod(socket_path.c_str(), 0666);
  if (::listen(fd, 64) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(socket_path.c_str());
    return Fail(Wrap("listen", ErrnoError(err)));
  }
  // Set before the thread starts, since AcceptLoop reads these fields at once; listen_fd_ also
  // tells Shutdown that there is something to stop.
  listen_fd_ = fd;
  socket_path_ = socket_path;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void AgentRpcServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || stopping_ || fds[1].revents != 0) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      logging::Errorf("daemon", "RPC accept failed: {}", ErrnoText(errno));
      continue;
    }
    std::lock_guard lock(shared_->mu);
    if (stopping_) {
      ::close(conn);
      return;
    }
    // Listed and counted under the lock before the thread exists, so Shutdown finds the connection
    // and the thread's own erase and decrement have an entry to undo.
    shared_->open_conns.push_back(conn);
    ++shared_->active;
    std::thread([shared = shared_, conn] {
      // ServeConn closes the descriptor when the peer is done.
      shared->server.ServeConn(conn);
      std::lock_guard lock(shared->mu);
      std::erase(shared->open_conns, conn);
      --shared->active;
      shared->cv.notify_all();
    }).detach();
  }
}

void AgentRpcServer::Shutdown() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  // The acceptor must be gone before the descriptors it polls are closed, and before the
  // connection list is walked, so that the list can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(shared_->mu);
    // Wake the readers of open connections; their tasks then end.
    for (int c : shared_->open_conns) ::shutdown(c, SHUT_RDWR);
    // Waiting releases the mutex, which the ending threads need to count themselves out. After two
    // seconds Shutdown goes on regardless.
    shared_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->active == 0; });
  }
  ::close(listen_fd_);
  // Makes a second call return at once, such as the destructor's after an explicit Shutdown.
  listen_fd_ = -1;
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
  ::unlink(socket_path_.c_str());
}

}  // namespace palvenor::daemon
