#include "cmd/palvenor-ui/core/app_rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/palvenor-ui/core/app.h"
#include "intern/logging/logging.h"

namespace palvenor::uicore {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

Status CheckOpenWindowArgs(const rpc::Map& args) {
  const rpc::Value* cmd = rpc::Find(args, "Command");
  if (cmd == nullptr || cmd->AsString() == nullptr) return Fail("missing or invalid Command field");
  return {};
}

Status RemoveSocketFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      logging::Debugf("ui", "Socket file doesn't exist, no need to remove");
      return {};
    }
    logging::Debugf("ui", "Error checking socket file: {}", ErrnoText(err));
    return Failf("Error checking socket file: {}", ErrnoText(err));
  }
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    logging::Debugf("ui", "Error removing socket file: {}", ErrnoText(err));
    return Failf("Error removing socket file: {}", ErrnoText(err));
  }
  return {};
}

AppRpcServer::AppRpcServer(App& app, AppRpcLimits limits) : app_(app), limits_(limits) {}

AppRpcServer::~AppRpcServer() { Stop(); }

Status AppRpcServer::Start(const std::string& path) {
  (void)RemoveSocketFile(path);
  auto reg = server_->Register(
      "App", {
                 {"ConfigChanged",
                  [this](const rpc::Map&, rpc::Map&) -> Status {
                    app_.ConfigChanged();
                    return {};
                  }},
                 {"OpenWindow",
                  [](const rpc::Map& args, rpc::Map&) -> Status {
                    try {
                      return CheckOpenWindowArgs(args);
                    } catch (const std::exception& e) {
                      return Failf("panic in OpenWindow: {}", e.what());
                    }
                  }},
             });
  if (!reg) return Failf("Error registering RPC service: {}", reg.error().text());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Failf("Error listening on socket: path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("Error listening on socket: {}", ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("Error listening on socket: listen unix {}: {}", path, ErrnoText(err));
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("Error changing socket file permissions: {}", ErrnoText(err));
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("Error listening on socket: {}", ErrnoText(err));
  }
  listen_fd_ = fd;
  path_ = path;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void AppRpcServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || stopping_ || fds[1].revents != 0) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // A descriptor that is no longer a listening socket ends the loop;
      // anything else is passing.
      if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP) {
        logging::Debugf("ui", "Error accepting connection: {}", ErrnoText(err));
        (void)RemoveSocketFile(path_);
        return;
      }
      logging::Debugf("ui", "Error accepting connection: {}", ErrnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    rpc::Caller caller = rpc::ReadCaller(conn);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(conn);
      return;
    }
    // The agent (root) and this program's own account only: the socket is
    // open to every account so that the agent reaches it whoever runs
    // the program.
    const bool allowed = caller.known && (caller.uid == 0 || caller.uid == ::getuid());
    if (!allowed || active_ >= limits_.max_connections) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
        last_refusal_log_ = now;
        logging::Debugf("ui", "rpc: connection of uid {} refused: {}", static_cast<int64_t>(caller.uid),
                        allowed ? "too many connections" : "not the agent or this program's user");
      }
      ::close(conn);
      continue;
    }
    conns_.push_back(conn);
    rpc::ConnOptions opts;
    opts.caller = std::move(caller);
    opts.max_frame = limits_.max_frame;
    opts.max_elements = limits_.max_elements;
    opts.idle_limit = limits_.idle_limit;
    opts.frame_limit = limits_.frame_limit;
    opts.max_in_flight = limits_.max_in_flight;
    opts.decode_base = 64u << 10;
    opts.decode_per_byte = 16;
    // Only the arguments the methods read are decoded.
    opts.arg_keys = [](const std::string& full_method) -> std::optional<std::string_view> {
      if (full_method == "App.OpenWindow") return std::string_view("Command");
      return std::string_view();
    };
    ++active_;
    std::thread([this, conn, server = server_, opts = std::move(opts)]() mutable {
      try {
        // ServeConn closes the descriptor when the peer is done.
        server->ServeConn(conn, std::move(opts));
      } catch (const std::exception& e) {
        logging::Errorf("ui", "RPC handler panic: {}", e.what());
        ::close(conn);
      }
      std::lock_guard l(mu_);
      std::erase(conns_, conn);
      --active_;
      done_cv_.notify_all();
    }).detach();
  }
}

void AppRpcServer::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mu_);
    // The peers' connections end; their tasks close the descriptors.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    done_cv_.wait(lock, [&] { return active_ == 0; });
  }
  (void)RemoveSocketFile(path_);
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
}

}  // namespace palvenor::uicore
