// The daemon's local RPC service "Daemon" on the agent socket.
//
// Every name of the method catalogue is registered: RegisterDaemonMethods
// (rpc_methods.h) adds each row's handler before the server starts, and a
// name no handler was added for answers that it is not available. Accepted connections
// are served by the server's bounded set of threads; each one's caller is read once and
// each call is admitted by the caller's tier before its arguments are
// decoded, and only the argument keys the catalogue names for the method
// are decoded, within a budget set by the request's bytes. Frames,
// elements, idle time, connections and calls in flight are bounded, and
// all connections of one account other than root share one bound of calls
// and request bytes, so no local account can make the daemon hold
// unbounded memory or threads; the last connection slots are kept for root
// and the change groups.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/error.h"
#include "intern/rpc/listener.h"
#include "intern/rpc/server.h"

namespace palvenor::agent {
class Agent;
}

namespace palvenor::agentrpc {

struct RpcLimits {
  size_t max_frame = 1u << 20;  // bytes of one request
  size_t max_elements = 65536;  // values, keys and containers of one request
  std::chrono::milliseconds idle_limit{60000};
  std::chrono::milliseconds frame_limit{10000};
  int max_in_flight = 16;         // calls of one connection
  int max_connections = 128;      // connections at once; more wait to be accepted
  int max_connections_per_uid = 64;  // of one account other than root; more are refused
  // Of max_connections, the slots only root and the change groups may
  // take: callers below them are refused when only these are left.
  int reserved_connections = 16;
  // What all connections of one account other than root hold at once:
  // calls running, and bytes of requests being read and parsed plus the
  // decoded arguments of its running calls.
  int max_calls_per_uid = 32;
  size_t max_bytes_per_uid = 64u << 20;
  // The decoded arguments of one call may take decode_base plus
  // decode_per_byte times the bytes of its request.
  size_t decode_base = 64u << 10;
  size_t decode_per_byte = 16;
  // Threads of the server: workers read requests and run quick calls;
  // the calls of methods that hold for seconds ("WaitForEvent",
  // "TestTimeout", and those that wait on the network) run on at most
  // holding_workers threads of their own and wait their turn beyond.
  int workers = 8;
  int holding_workers = 64;
};

class AgentRpcServer {
 public:
  AgentRpcServer();
  ~AgentRpcServer();

  // Adds a method of the "Daemon" service (name without the service); Start
  // refuses a name outside the catalogue.
  void AddMethod(const std::string& name, rpc::Method method);

  void SetLimits(RpcLimits limits) { limits_ = limits; }
  // The change groups' ids (tests); unset: resolved from kChangeGroups at
  // Start.
  void SetChangeGroups(std::vector<gid_t> gids) { change_gids_ = std::move(gids); }

  // Registers the catalogue, moves aside anything at socket_path that is
  // not a socket, replaces a stale socket file, listens on
  // socket_path with mode 0666 and serves in a task of its own. The error
  // texts are the daemon's fatal lines ("Error registering RPC service:
  // %s", "Error listening on %s: %s", "Error changing socket file
  // permissions: %s").
  Status Start(const std::string& socket_path);
  // Stops accepting, closes the listener, removes the socket file, shuts
  // the connections being served and waits a moment for their tasks (calls
  // already running finish on their own).
  void Shutdown();

 private:
  struct Shared {
    rpc::Server server;
    std::mutex mu;
    std::condition_variable cv;
    std::map<uid_t, int> per_uid;
    // The shares of the accounts that have a connection open.
    std::map<uid_t, std::shared_ptr<rpc::CallerShare>> shares;
    int active = 0;
    // Looks at the listen queue again once a slot frees.
    std::function<void()> reopen;
  };
  // Admits one accepted connection against the caps and hands it to the
  // server's workers (on the worker that accepted it).
  void Accepted(int conn, rpc::Caller caller);

  std::map<std::string, rpc::Method> methods_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  RpcLimits limits_;
  std::optional<std::vector<gid_t>> change_gids_;
  std::vector<gid_t> gids_;  // the change groups, fixed at Start
  std::atomic<bool> stopping_{false};
  // Refusal lines: at most one a second, with the count of those left out.
  std::chrono::steady_clock::time_point last_refusal_log_{};
  int refusals_unlogged_ = 0;
  void LogRefusal(uid_t uid, std::string_view why);
  // Last, so its accept thread is gone before the state it reads.
  rpc::UnixListener listener_;
};

// Removes a file standing at path; success when there is none. Failures
// are logged at debug level.
Status RemoveSocketFile(const std::string& path);

// Renames whatever stands at path and is neither a socket nor a link to
// path plus ".moved-" and the time, with a warning; success when nothing
// had to move.
Status MoveAsideNonSocket(const std::string& path);

}  // namespace palvenor::agentrpc
