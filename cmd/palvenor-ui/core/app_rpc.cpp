#include "cmd/palvenor-ui/core/app_rpc.h"

#include <sys/socket.h>
#include <sys/stat.h>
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

  rpc::ListenOptions listen;
  listen.mode = 0666;
  listen.backlog = 16;
  listen.log_area = "ui";
  if (auto st = listener_.Listen(path, listen); !st) {
    const std::string& why = st.error().text;
    switch (st.error().step) {
      case rpc::ListenStep::Path:
        return Failf("Error listening on socket: path too long: {}", path);
      case rpc::ListenStep::Socket:
        return Failf("Error listening on socket: {}", why);
      case rpc::ListenStep::Bind:
        return Failf("Error listening on socket: listen unix {}: {}", path, why);
      case rpc::ListenStep::Mode:
        return Failf("Error changing socket file permissions: {}", why);
    }
  }
  stopping_ = false;
  // The server's workers accept: a call on a fresh connection is read and
  // answered by the worker that took it, and no connection starts a thread.
  if (!listener_.ServeOn(*server_, [this](int conn, rpc::Caller caller) { Accepted(conn, std::move(caller)); })) {
    listener_.Stop();
    return Failf("Error listening on socket: {}", "rpc: server threads not started");
  }
  return {};
}

void AppRpcServer::Accepted(int conn, rpc::Caller caller) {
  std::unique_lock lock(mu_);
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
    return;
  }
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
  lock.unlock();
  // The server closes the descriptor when the peer is done, then this
  // runs on one of its threads.
  server_->Attach(conn, std::move(opts), [this, conn] {
    std::lock_guard l(mu_);
    --active_;
    done_cv_.notify_all();
  });
}

void AppRpcServer::Stop() {
  if (!listener_.listening()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // No new connection from here on, and the socket file is gone.
  listener_.Stop();
  // The peers' connections end; the server closes their descriptors. Every
  // admitted connection is the server's by now: no worker is inside the
  // accept step once the listener stopped.
  server_->CutConnections(SHUT_RDWR);
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace palvenor::uicore
