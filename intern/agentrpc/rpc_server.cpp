#include "intern/agentrpc/rpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "intern/common/clock.h"
#include "intern/agent/agent.h"
#include "intern/agent/events.h"
#include "intern/agentrpc/rpc_access.h"
#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/logging/logging.h"
#include "intern/common/thread_name.h"

namespace palvenor::agentrpc {

using agent::WaitForEvent;

Status RemoveSocketFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Error e = ErrnoError(errno);
    logging::Debugf("daemon", "Error checking socket file: {}", e);
    return Fail(e);
  }
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = ErrnoError(errno);
    logging::Debugf("daemon", "Error removing socket file: {}", e);
    return Fail(e);
  }
  return {};
}

AgentRpcServer::AgentRpcServer() {
  methods_["WaitForEvent"] = [](const rpc::Map&, rpc::Map& reply) -> Status {
    // Each account gets every event: one account's poll never takes the
    // desktop program's events from it.
    reply["Type"] = WaitForEvent(rpc::CurrentCaller().uid);
    return {};
  };
}

AgentRpcServer::~AgentRpcServer() { Shutdown(); }

void AgentRpcServer::AddMethod(const std::string& name, rpc::Method method) { methods_[name] = std::move(method); }

Status MoveAsideNonSocket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  // Something else stands at the fixed path (a directory, say, that any
  // account may make in /tmp): it cannot be unlinked, and it must not keep
  // the agent from listening. Nothing in it is removed.
  std::string aside = fmt::format("{}.moved-{}", path, Now().Unix());
  for (int i = 1; ::lstat(aside.c_str(), &st) == 0 && i < 100; ++i) {
    aside = fmt::format("{}.moved-{}-{}", path, Now().Unix(), i);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    Error e = ErrnoError(errno);
    logging::Warnf("daemon", "{} is not a socket and cannot be moved aside: {}", path, e);
    return Fail(e);
  }
  logging::Warnf("daemon", "{} is not a socket; moved it aside to {}", path, aside);
  return {};
}

Status AgentRpcServer::Start(const std::string& socket_path) {
  logging::Debugf("daemon", "Starting RpcAgentServer on {}...", socket_path);
  (void)MoveAsideNonSocket(socket_path);
  (void)RemoveSocketFile(socket_path);

  // The whole catalogue, and nothing outside it; every call runs on the
  // server's agent.
  if (!agent_) agent_ = std::make_shared<agent::Agent>(agent::AgentParts{});
  std::map<std::string, rpc::Method> methods;
  for (const auto& entry : MethodCatalogue()) {
    std::string name(entry.name);
    if (auto it = methods_.find(name); it != methods_.end()) {
      methods[name] = [agent = agent_, method = it->second](const rpc::Map& args, rpc::Map& reply) {
        AgentScope scope(*agent);
        return method(args, reply);
      };
    } else {
      methods[name] = [name](const rpc::Map&, rpc::Map&) -> Status {
        return Fail(fmt::format(fmt::runtime(kNotBuiltText), "Daemon." + name));
      };
    }
  }
  for (const auto& [name, m] : methods_) {
    if (!MethodTier(name)) return Failf("Error registering RPC service: method {} is not in the catalogue", name);
  }
  if (auto st = shared_->server.Register("Daemon", std::move(methods)); !st) {
    return Failf("Error registering RPC service: {}", st.error().text());
  }
  if (!change_gids_) change_gids_ = ResolveChangeGroups();
  shared_->server.SetPool({limits_.workers, limits_.holding_workers});

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    return Failf("Error listening on {}: socket path too long", socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("Error listening on {}: {}", socket_path, ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("Error listening on {}: {}", socket_path, ErrnoText(err));
  }
  // Every local account may connect: readers need no rights, and each call
  // is admitted by its caller's tier.
  if (::chmod(socket_path.c_str(), 0666) != 0) {
    int err = errno;
    ::close(fd);
    (void)RemoveSocketFile(socket_path);
    return Failf("Error changing socket file permissions: {}", ErrnoText(err));
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    (void)RemoveSocketFile(socket_path);
    return Failf("Error listening on {}: {}", socket_path, ErrnoText(err));
  }
  listen_fd_ = fd;
  socket_path_ = socket_path;
  stopping_ = false;
  acceptor_ = std::thread([this] {
    SetThreadName("rpc-accept");
    AcceptLoop();
  });
  return {};
}

namespace {
// How long the acceptor looks for the next connection after one came.
constexpr auto kAcceptSpin = std::chrono::microseconds(200);

// The methods that may hold their call for seconds: the long poll and the
// test method by design, the others while they wait on the network (the
// central service, peers, the LAN scan).
constexpr std::string_view kHoldingMethods[] = {
    "WaitForEvent",   "TestTimeout", "LoginCentral", "RunIDChecks", "RunProbeChecks", "CheckPeerAlive",
    "ScanNetwork",    "VDevAdd",     "VDevUpdate",   "VDevRemove",  "RunUpgrade",
};

bool MethodHolds(std::string_view name) {
  return std::find(std::begin(kHoldingMethods), std::end(kHoldingMethods), name) != std::end(kHoldingMethods);
}
}  // namespace

void AgentRpcServer::AcceptLoop() {
  const std::vector<gid_t> gids = *change_gids_;
  const RpcLimits limits = limits_;
  std::chrono::steady_clock::time_point spin_until{};
  for (;;) {
    {
      // At the cap, new connections wait in the listen queue (their
      // clients' connect time-out applies) until a slot frees.
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return stopping_ || shared_->active < limits.max_connections; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // For a moment after a connection came, look for the next one before
    // sleeping: a client making call after call (one connection each) then
    // finds the acceptor awake. An idle acceptor never spins.
    int pr = 0;
    while (std::chrono::steady_clock::now() < spin_until && (pr = ::poll(fds, 2, 0)) == 0) {
    }
    if (pr == 0) pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || stopping_ || fds[1].revents != 0) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Temporary: log, let descriptors free up, go on.
        logging::Errorf("daemon", "Error accepting connection: {}", ErrnoText(err));
        SleepFor(std::chrono::milliseconds(50));
        continue;
      }
      logging::Errorf("daemon", "Error accepting connection: {}", ErrnoText(err));
      return;
    }
    spin_until = std::chrono::steady_clock::now() + kAcceptSpin;
    rpc::Caller caller = rpc::ReadCaller(conn);
    Tier tier = CallerTier(caller, gids);
    caller.level = static_cast<int>(tier);

    std::unique_lock lock(shared_->mu);
    if (stopping_) {
      ::close(conn);
      return;
    }
    // One local account cannot hold every slot; root is bounded only by
    // the total.
    if (caller.uid != 0 && shared_->per_uid[caller.uid] >= limits.max_connections_per_uid) {
      if (shared_->per_uid[caller.uid] == 0) shared_->per_uid.erase(caller.uid);
      LogRefusal(caller.uid, "too many connections");
      ::close(conn);
      continue;
    }
    // The last slots are kept for root and the change groups, so an
    // administrator always gets through.
    if (tier < Tier::Change &&
        shared_->active >= std::max(limits.max_connections - limits.reserved_connections, 1)) {
      LogRefusal(caller.uid, "the remaining connections are kept for administrators");
      ::close(conn);
      continue;
    }
    shared_->open_conns.push_back(conn);
    ++shared_->active;
    ++shared_->per_uid[caller.uid];
    std::shared_ptr<rpc::CallerShare> share;
    if (caller.uid != 0) {
      auto& slot = shared_->shares[caller.uid];
      if (!slot) slot = std::make_shared<rpc::CallerShare>(limits.max_calls_per_uid, limits.max_bytes_per_uid);
      share = slot;
    }
    rpc::ConnOptions opts;
    opts.max_frame = limits.max_frame;
    opts.max_elements = limits.max_elements;
    opts.idle_limit = limits.idle_limit;
    opts.frame_limit = limits.frame_limit;
    opts.max_in_flight = limits.max_in_flight;
    opts.decode_base = limits.decode_base;
    opts.decode_per_byte = limits.decode_per_byte;
    opts.share = std::move(share);
    // A method's arguments are decoded only for the keys it reads.
    opts.arg_keys = [](const std::string& full_method) -> std::optional<std::string_view> {
      auto dot = full_method.rfind('.');
      return MethodArgs(std::string_view(full_method).substr(dot == std::string::npos ? 0 : dot + 1));
    };
    opts.admit = [](const std::string& full_method, const rpc::Caller& c) -> Status {
      auto dot = full_method.rfind('.');
      auto need = MethodTier(std::string_view(full_method).substr(dot + 1));
      if (!need) return {};
      if (c.level < static_cast<int>(*need)) return Fail(std::string(kPermissionDenied));
      return {};
    };
    uid_t uid = caller.uid;
    opts.caller = std::move(caller);
    // Methods that hold their call for seconds run apart from the workers
    // that quick calls need.
    opts.holds = [](const std::string& full_method) {
      auto dot = full_method.rfind('.');
      return MethodHolds(std::string_view(full_method).substr(dot == std::string::npos ? 0 : dot + 1));
    };
    lock.unlock();
    // The server's workers read and answer the connection; it is closed
    // when the peer is done.
    shared_->server.Attach(conn, std::move(opts), [shared = shared_, conn, uid] {
      std::lock_guard lock(shared->mu);
      std::erase(shared->open_conns, conn);
      --shared->active;
      if (--shared->per_uid[uid] <= 0) {
        shared->per_uid.erase(uid);
        shared->shares.erase(uid);
      }
      shared->cv.notify_all();
    });
  }
}

void AgentRpcServer::LogRefusal(uid_t uid, std::string_view why) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_log_ < std::chrono::seconds(1)) {
    ++refusals_unlogged_;
    return;
  }
  if (refusals_unlogged_ > 0) {
    logging::Debugf("daemon", "rpc: connection of uid {} refused: {} ({} more refused)", uid, why, refusals_unlogged_);
  } else {
    logging::Debugf("daemon", "rpc: connection of uid {} refused: {}", uid, why);
  }
  last_refusal_log_ = now;
  refusals_unlogged_ = 0;
}

void AgentRpcServer::Shutdown() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(shared_->mu);
    stopping_ = true;
  }
  shared_->cv.notify_all();
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // No new client can connect from here on.
  ::close(listen_fd_);
  listen_fd_ = -1;
  (void)RemoveSocketFile(socket_path_);
  {
    std::unique_lock lock(shared_->mu);
    // Stop reading further requests; calls already running still answer
    // (their connection task waits for them).
    for (int c : shared_->open_conns) ::shutdown(c, SHUT_RD);
    shared_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->active == 0; });
  }
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
  logging::Debug("daemon", "RPC server shutdown complete");
}

}  // namespace palvenor::agentrpc
