#include "intern/agentrpc/rpc_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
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

namespace palvenor::agentrpc {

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

AgentRpcServer::AgentRpcServer() = default;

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

  // The whole catalogue, and nothing outside it.
  std::map<std::string, rpc::Method> methods;
  for (const auto& entry : MethodCatalogue()) {
    std::string name(entry.name);
    if (auto it = methods_.find(name); it != methods_.end()) {
      methods[name] = it->second;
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

  rpc::ListenOptions listen;
  // Every local account may connect: readers need no rights, and each call
  // is admitted by its caller's tier.
  listen.mode = 0666;
  listen.backlog = 64;
  listen.log_area = "daemon";
  listen.thread_name = "rpc-accept";
  // A caller's supplementary groups matter only when nothing else gives
  // it its tier; Accepted reads them then.
  listen.caller_groups = false;
  if (auto st = listener_.Listen(socket_path, listen); !st) {
    if (st.error().step == rpc::ListenStep::Mode)
      return Failf("Error changing socket file permissions: {}", st.error().text);
    return Failf("Error listening on {}: {}", socket_path, st.error().text);
  }
  stopping_ = false;
  gids_ = *change_gids_;
  // The server's workers accept: a call on a fresh connection is read and
  // answered by the worker that took it.
  bool serving = listener_.ServeOn(
      shared_->server, [this](int conn, rpc::Caller caller) { Accepted(conn, std::move(caller)); },
      [this] {
        // At the cap, new connections wait in the listen queue (their
        // clients' connect time-out applies) until a slot frees.
        std::lock_guard lock(shared_->mu);
        return !stopping_ && shared_->active < limits_.max_connections;
      });
  if (!serving) {
    listener_.Stop();
    return Failf("Error listening on {}: {}", socket_path, "rpc: server threads not started");
  }
  {
    std::lock_guard lock(shared_->mu);
    shared_->reopen = listener_.Reopener();
  }
  return {};
}

namespace {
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

void AgentRpcServer::Accepted(int conn, rpc::Caller caller) {
  const RpcLimits& limits = limits_;
  Tier tier = CallerTier(caller, gids_);
  if (tier == Tier::Read && !gids_.empty() && caller.known && !caller.groups_read) {
    // Neither root nor in a change group by its own group: its
    // supplementary groups decide.
    rpc::ReadCallerGroups(conn, caller);
    tier = CallerTier(caller, gids_);
  }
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
    return;
  }
  // The last slots are kept for root and the change groups, so an
  // administrator always gets through.
  if (tier < Tier::Change &&
      shared_->active >= std::max(limits.max_connections - limits.reserved_connections, 1)) {
    LogRefusal(caller.uid, "the remaining connections are kept for administrators");
    ::close(conn);
    return;
  }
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
    std::function<void()> reopen;
    {
      std::lock_guard lock(shared->mu);
      --shared->active;
      if (--shared->per_uid[uid] <= 0) {
        shared->per_uid.erase(uid);
        shared->shares.erase(uid);
      }
      reopen = shared->reopen;
    }
    shared->cv.notify_all();
    // A connection waiting at the cap may be taken now.
    if (reopen) reopen();
  });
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
  if (!listener_.listening()) return;
  {
    std::lock_guard lock(shared_->mu);
    stopping_ = true;
  }
  shared_->cv.notify_all();
  // No new client can connect from here on, and the socket file is gone.
  listener_.Stop();
  // Stop reading further requests; calls already running still answer
  // (their connection task waits for them). Every admitted connection is
  // the server's by now: no worker is inside the accept step once the
  // listener stopped.
  shared_->server.CutConnections(SHUT_RD);
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->active == 0; });
  }
  logging::Debug("daemon", "RPC server shutdown complete");
}

}  // namespace palvenor::agentrpc
