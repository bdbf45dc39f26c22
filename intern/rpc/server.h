// The serving side of local RPC: services with named methods, and the loop
// that serves one accepted connection. The daemon's "Daemon" service and the
// desktop program's "App" service both run on it, so every client and server
// in the system speaks the same frames and value encoding.
//
// Serving one connection: requests are read one after another until the
// peer closes the connection. The method name is split at its last point
// into service and method; an unknown service fails the call with
// "rpc: can't find service <name>", an unknown method with
// "rpc: can't find method <name>". A known method runs with a fresh empty
// reply map while the connection's next requests are read; responses are
// written one at a time, in the order the methods finish. A method that
// fails hands back only its error text. A frame that cannot be read (too
// large, too deeply nested, malformed) ends the connection, since the stream
// cannot be trusted after it.
//
// Threads: a server serves all its connections from a fixed set of workers
// that wait on every connection at once, read requests without blocking and
// run quick calls themselves, so a connection or a call starts no thread.
// A read takes what the socket holds (a small request, its length and body,
// in one call); bytes of a next request that came with it are kept, and the
// connection is handed to a worker from a ready list instead of epoll.
// One worker at a time leads: it alone waits for events, spinning for a
// moment after each one before it sleeps, so an event wakes no worker while
// the leader spins and at most the leader otherwise. The leader gives the
// lead up before it decodes a request, runs a call or a watched
// descriptor's callback; an event that comes while no worker leads wakes
// one of the others, which takes the lead, and a worker back from its work
// takes an event that waits already before it sleeps.
// Calls of methods that hold their caller (a long poll, say) run on a
// separate bounded set of threads, so they never take a worker that quick
// calls need; beyond it, or beyond an account's share of it, they wait
// their turn. One more thread finishes
// replies a slow reader could not take at once and enforces the idle, frame
// and write time limits, so neither a slow nor a stuck peer ever holds a
// worker.
//
// A server can also watch a listening socket on its workers (Watch): the
// worker that finds a connection waiting accepts it, and a connection it
// attaches right then is read and its first call run on that same worker,
// so a caller that makes one call per connection wakes no other thread of
// the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/rpc/value.h"

namespace palvenor::rpc {

// How long writing one response may take before the connection is given up.
inline constexpr std::chrono::seconds kResponseWriteLimit{30};

using Method = std::function<Status(const Map& args, Map& reply)>;

// Who is at the other end of a connection, as the kernel reported it when
// the connection was accepted (SO_PEERCRED, SO_PEERGROUPS).
struct Caller {
  bool known = false;  // false: the credentials could not be read
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups, once read
  bool groups_read = false;   // whether groups holds them
  // The trust the serving program gave this caller (its own scale), fixed
  // for the connection.
  int level = 0;
};

// Reads the credentials of the process connected to fd; its
// supplementary groups too unless with_groups is false.
Caller ReadCaller(int fd, bool with_groups = true);
// Reads the supplementary groups of a known caller into c, once.
void ReadCallerGroups(int fd, Caller& c);

// The caller of the call running on this thread (set by ServeConn for each
// call's task); an unknown caller outside a call.
const Caller& CurrentCaller();

// What all connections of one caller (one account, say) may hold at once:
// calls running, and bytes of requests being read, parsed and of decoded
// arguments of the calls running. Shared by the connections' options.
class CallerShare {
 public:
  CallerShare(int max_calls, size_t max_bytes) : max_calls_(max_calls), max_bytes_(max_bytes) {}
  // Takes bytes, waiting until the deadline for other requests of the
  // caller to give theirs back; false when they do not fit.
  bool TakeBytes(size_t n, std::chrono::steady_clock::time_point deadline);
  void GiveBytes(size_t n);
  bool TakeCall();
  void GiveCall();
  size_t bytes() const;
  int calls() const;
  size_t max_bytes() const { return max_bytes_; }

 private:
  const int max_calls_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  size_t bytes_ = 0;
};

// Limits of one served connection; 0 means no limit.
struct ConnOptions {
  size_t max_frame = 0;     // bytes of one request frame (at most kMaxFrameSize)
  size_t max_elements = 0;  // values, keys and containers of one request
  // How long the connection may stay without a request while no call of
  // it runs; then it is closed.
  std::chrono::milliseconds idle_limit{0};
  // How long the rest of a request may take once its first byte came.
  std::chrono::milliseconds frame_limit{10000};
  // Calls of this connection running at once; a request beyond them is
  // answered with "rpc: too many calls in flight".
  int max_in_flight = 0;
  // The decoded arguments of one call may take decode_base plus
  // decode_per_byte times the request's bytes (both 0: no limit).
  size_t decode_base = 0;
  size_t decode_per_byte = 0;
  // The argument keys a method reads (comma-separated, "" for none): other
  // keys are never decoded. Unset function or nullopt: every key.
  std::function<std::optional<std::string_view>(const std::string& full_method)> arg_keys;
  // Shared with the caller's other connections (null: none).
  std::shared_ptr<CallerShare> share;
  Caller caller;
  // Decides, from the method name alone and before the arguments are
  // decoded, whether the caller may make the call; its error is the call's.
  std::function<Status(const std::string& full_method, const Caller& caller)> admit;
  // Methods that hold their call for long (waiting for an event, say): they
  // run on the server's holding threads instead of its workers. Unset: none.
  std::function<bool(const std::string& full_method)> holds;
};

// The threads a server serves with; fixed before its first connection.
struct PoolOptions {
  int workers = 8;           // read requests and run quick calls
  // Run the calls of holding methods, at most this many at once; one
  // account other than root runs at most a quarter of them at once.
  int holding_workers = 64;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the thread counts; only before the first connection.
  void SetPool(PoolOptions pool);

  // Adds a service; "rpc: service <name> already defined" when it exists.
  Status Register(const std::string& service, std::map<std::string, Method> methods);

  // Serves fd until the peer closes it, a frame cannot be read or the
  // connection stays idle past its limit, waits for the calls still
  // running, and closes fd.
  void ServeConn(int fd, ConnOptions options = {});
  // The same without waiting: serves fd on the server's threads and, once
  // fd is closed, runs done on one of them.
  void Attach(int fd, ConnOptions options, std::function<void()> done = {});

  // Number of calls running now (for tests and shutdown).
  int running_calls() const;

  // Shuts down (shutdown(2) with how) every connection the server still
  // has open, so that its reading or its peer ends. A connection the server
  // has closed already is left alone: its descriptor number may be another
  // file's by now.
  void CutConnections(int how);

  // A descriptor the workers watch for input (a listening socket, say).
  class Watched;
  // Runs ready on a worker once fd is readable; then fd is left alone until
  // Rewatch. A connection that ready attaches is served on that worker as
  // soon as ready returns. Null when the server's threads cannot start.
  std::shared_ptr<Watched> Watch(int fd, std::function<void()> ready);
  // Watches fd again; nothing once Unwatch ran.
  static void Rewatch(const std::shared_ptr<Watched>& watched);
  // Stops watching: once it returns, ready does not run again and no worker
  // is inside it (other than the calling thread), so fd may be closed.
  static void Unwatch(const std::shared_ptr<Watched>& watched);

  struct Hub;

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace palvenor::rpc
