#include "intern/rpc/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "intern/common/thread_name.h"
#include "intern/logging/logging.h"

namespace palvenor::rpc {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

std::unexpected<ListenFailure> Failed(ListenStep step, std::string text) {
  return std::unexpected(ListenFailure{step, std::move(text)});
}

}  // namespace

std::expected<void, ListenFailure> SetSocketMode(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failed(ListenStep::Mode, ErrnoText(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Failed(ListenStep::Mode, ErrnoText(err));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Failed(ListenStep::Mode, fmt::format("{} is not a socket owned by uid {}", path, ::geteuid()));
  }
  // A descriptor opened with O_PATH cannot take fchmod; its /proc name can
  // take chmod, which acts on the file the descriptor holds.
  const std::string by_fd = fmt::format("/proc/self/fd/{}", fd);
  int rc = ::chmod(by_fd.c_str(), mode);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Failed(ListenStep::Mode, ErrnoText(err));
  return {};
}

// Accepting on a server's workers: the listener is watched one-shot, so
// one worker at a time takes a connection, and it watches again right
// after accept4 so that the next connection finds another worker while
// this one serves its own.
struct UnixListener::Taker {
  int fd = -1;
  std::string log_area;
  bool caller_groups = true;
  Accept accept;
  TryGate gate;
  std::shared_ptr<Server::Watched> watched;

  std::mutex mu;        // guards the rest; taken before the gate's locks
  bool paused = false;  // the gate said no; Reopen watches again
  bool stopped = false;

  void Again() {
    std::lock_guard lk(mu);
    if (!stopped && !paused) Server::Rewatch(watched);
  }
  void Reopen() {
    std::lock_guard lk(mu);
    if (stopped || !paused) return;
    paused = false;
    Server::Rewatch(watched);
  }
  void TakeOne() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      // Deciding under mu: a slot that frees meanwhile finds paused set
      // and reopens.
      if (gate && !gate()) {
        paused = true;
        return;
      }
    }
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) return Again();
      logging::Errorf(log_area, "Error accepting connection: {}", ErrnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Temporary: let descriptors free up, go on. One worker waits; the
        // listener is not watched meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Again();
      }
      // The descriptor is no longer a listening socket.
      return;
    }
    Again();
    Caller caller = ReadCaller(conn, caller_groups);
    accept(conn, std::move(caller));
  }
};

UnixListener::~UnixListener() { Stop(); }

std::expected<void, ListenFailure> UnixListener::Listen(const std::string& path, ListenOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Failed(ListenStep::Path, "socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed(ListenStep::Socket, ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Failed(ListenStep::Bind, ErrnoText(err));
  }
  // From here on the file at path is this listener's own: every failure
  // removes it again.
  auto give_up = [&](ListenStep step, int err) {
    ::close(fd);
    (void)::unlink(path.c_str());
    return Failed(step, ErrnoText(err));
  };
  if (::listen(fd, options.backlog) != 0) return give_up(ListenStep::Bind, errno);
  if (auto st = SetSocketMode(path, options.mode); !st) {
    ::close(fd);
    // Only a file this process owns is removed.
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISSOCK(lst.st_mode) && lst.st_uid == ::geteuid())
      (void)::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) return give_up(ListenStep::Socket, errno);
  fd_ = fd;
  path_ = path;
  options_ = std::move(options);
  stopping_ = false;
  return {};
}

void UnixListener::Serve(Accept accept, Gate gate) {
  if (fd_ < 0 || thread_.joinable()) return;
  accept_ = std::move(accept);
  gate_ = std::move(gate);
  thread_ = std::thread([this] {
    SetThreadName(options_.thread_name);
    AcceptLoop();
  });
}

bool UnixListener::ServeOn(Server& server, Accept accept, TryGate gate) {
  if (fd_ < 0 || thread_.joinable() || taker_) return false;
  // A worker never blocks in accept4: a connection that went away before
  // it was taken leaves nothing to take.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  auto taker = std::make_shared<Taker>();
  taker->fd = fd_;
  taker->log_area = options_.log_area;
  taker->caller_groups = options_.caller_groups;
  taker->accept = std::move(accept);
  taker->gate = std::move(gate);
  std::lock_guard lk(taker->mu);
  taker->watched = server.Watch(fd_, [weak = std::weak_ptr<Taker>(taker)] {
    if (auto t = weak.lock()) t->TakeOne();
  });
  if (!taker->watched) return false;
  taker_ = std::move(taker);
  return true;
}

std::function<void()> UnixListener::Reopener() const {
  return [weak = std::weak_ptr<Taker>(taker_)] {
    if (auto t = weak.lock()) t->Reopen();
  };
}

void UnixListener::AcceptLoop() {
  std::chrono::steady_clock::time_point spin_until{};
  for (;;) {
    if (gate_ && !gate_()) return;
    if (stopping_) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // For a moment after a connection came, look for the next one before
    // sleeping, yielding the core between looks to any other thread that
    // wants it. An idle acceptor never spins.
    int pr = 0;
    while (std::chrono::steady_clock::now() < spin_until && (pr = ::poll(fds, 2, 0)) == 0) {
      ::sched_yield();
    }
    if (pr == 0) pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || stopping_ || fds[1].revents != 0) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) continue;
      logging::Errorf(options_.log_area, "Error accepting connection: {}", ErrnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Temporary: let descriptors free up, go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // The descriptor is no longer a listening socket.
      return;
    }
    if (options_.accept_spin.count() > 0) spin_until = std::chrono::steady_clock::now() + options_.accept_spin;
    Caller caller = ReadCaller(conn, options_.caller_groups);
    if (stopping_) {
      ::close(conn);
      return;
    }
    accept_(conn, std::move(caller));
  }
}

void UnixListener::Stop() {
  if (fd_ < 0) return;
  stopping_ = true;
  if (taker_) {
    {
      std::lock_guard lk(taker_->mu);
      taker_->stopped = true;
    }
    // No worker is taking a connection once this returns.
    Server::Unwatch(taker_->watched);
    taker_.reset();
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // No new client can connect from here on.
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    logging::Debugf(options_.log_area, "Error removing socket file: {}", ErrnoText(errno));
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

}  // namespace palvenor::rpc
