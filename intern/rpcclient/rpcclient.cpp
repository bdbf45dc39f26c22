#include "intern/rpcclient/rpcclient.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "intern/paths/paths.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"

namespace palvenor::rpcclient {

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<uint64_t> g_seq{0};

// How long a call looks for its answer without sleeping, right after its
// request went out: a quick call's answer then comes to a caller that is
// awake, which spares the wake-up of this thread (and the server the work
// of waking it).
constexpr auto kAnswerSpin = std::chrono::microseconds(150);
// At most one call of this process spins at a time, and after a spin that
// did not see its answer (a busy server, many callers at once: the spin
// would only take a core from the server) the next calls do not: twice
// as many after each such spin, up to kMaxSpinSkip, none after one that
// saw its answer.
constexpr int kMaxSpinSkip = 256;
std::atomic<bool> g_spinning{false};
std::atomic<int> g_spin_skip{0};   // calls left that do not spin
std::atomic<int> g_spin_after{0};  // calls the next failed spin makes skip

// Looks for input on fd, yielding the core between looks, for at most
// kAnswerSpin; whether it came.
bool SpinForAnswer(int fd) {
  const auto until = Clock::now() + kAnswerSpin;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
    ::sched_yield();
  }
}

CallResult Failed(CallErrorKind kind, Error e) {
  CallResult r;
  r.kind = kind;
  r.error = std::move(e);
  return r;
}

CallResult TimedOut() {
  return Failed(CallErrorKind::Timeout, Error(std::string(kNotReadyText)).with_errno(ETIMEDOUT));
}

// Closes the descriptor on every path out of a call.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ConnectOutcome {
  bool timed_out = false;  // the call's own deadline passed
  std::optional<Error> error;
};

ConnectOutcome Connect(int fd, const std::string& path, Clock::time_point deadline, Clock::time_point give_up) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return {false, PathError("dial unix", path, ENAMETOOLONG)};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Wait for the connection to complete.
      auto until = std::min(deadline, give_up);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - MonotonicNow()).count();
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)) + 1);
      if (n > 0) {
        int so_err = 0;
        socklen_t len = sizeof so_err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_err, &len);
        if (so_err == 0) return {};
        return {false, PathError("dial unix", path, so_err)};
      }
      if (n < 0 && errno == EINTR) continue;
    } else if (err != EAGAIN) {
      return {false, PathError("dial unix", path, err)};
    } else {
      // A full listen queue: the server is there but busy; try again.
      SleepFor(std::chrono::milliseconds(10));
    }
    auto now = MonotonicNow();
    if (now >= deadline) return {true, std::nullopt};
    if (now >= give_up) return {false, PathError("dial unix", path, ETIMEDOUT)};
  }
}

bool NoServer(const Error& e) {
  std::string t = e.text();
  return t.find("no such file or directory") != std::string::npos || t.find("connection refused") != std::string::npos;
}

CallResult Unavailable(const std::string& method, const Error& cause) {
  logging::Debugf("daemon", "RPC server not available: {} {}", method, cause);
  return Failed(CallErrorKind::Unavailable, Error(fmt::format("RPC server not available: {} {}", method, cause)));
}

// Who owns the desktop program's socket file: logged when it is not the
// expected desktop user, or, with none expected, each time it changes.
void LogAppSocketOwner(const std::string& path, uid_t owner, std::optional<uid_t> expected) {
  static std::atomic<int64_t> last_logged{-1};
  if (expected) {
    if (owner == *expected) return;
    if (last_logged.exchange(owner) == static_cast<int64_t>(owner)) return;
    logging::Warnf("daemon", "desktop program socket {} belongs to uid {}, not the desktop user (uid {})", path, owner,
                   *expected);
    return;
  }
  if (last_logged.exchange(owner) == static_cast<int64_t>(owner)) return;
  logging::Debugf("daemon", "desktop program socket {} belongs to uid {}", path, owner);
}

}  // namespace

ClientOptions::ClientOptions() : caller_is_root(::geteuid() == 0) {}

std::string RPCClient::AgentSocket() const {
  return options_.agent_socket.empty() ? paths::GetPaths().AgentSocket : options_.agent_socket;
}

std::string RPCClient::AppSocket() const {
  return options_.app_socket.empty() ? paths::GetPaths().ClientSocket : options_.app_socket;
}

CallResult RPCClient::ElevateCall(const std::string& method, const rpc::Map& args, const std::string& socket_path) {
  return ElevateCallWithTimeout(method, args, socket_path, kDefaultTimeout);
}

CallResult RPCClient::ElevateCallAgent(const std::string& method, const rpc::Map& args) {
  return ElevateCallWithTimeout(method, args, AgentSocket(), kDefaultTimeout);
}

CallResult RPCClient::ElevateCallAgentWithTimeout(const std::string& method, const rpc::Map& args, Duration timeout) {
  return ElevateCallWithTimeout(method, args, AgentSocket(), timeout);
}

CallResult RPCClient::ElevateCallApp(const std::string& method, const rpc::Map& args) {
  return Call(method, args, AppSocket(), kDefaultTimeout,
              AnswerLimits{kAppAnswerMaxFrame, kAppAnswerMaxElements, false, true});
}

CallResult RPCClient::ElevateCallWithTimeout(const std::string& method, const rpc::Map& args,
                                             const std::string& socket_path, Duration timeout) {
  return Call(method, args, socket_path, timeout, AnswerLimits{});
}

CallResult RPCClient::Call(const std::string& method, const rpc::Map& args, const std::string& socket_path,
                           Duration timeout, const AnswerLimits& limits) {
  const auto start = MonotonicNow();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  const auto give_up = start + std::chrono::duration_cast<Clock::duration>(options_.connect_limit);

  const uint64_t seq = ++g_seq;
  auto body = rpc::EncodeRequestFrame(rpc::Request{seq, method, args, std::nullopt});
  if (!body) return Failed(CallErrorKind::Transport, body.error());

  const bool agent = socket_path == AgentSocket();
  const bool root_checks = !agent && options_.caller_is_root;

  // A root caller looks at the socket file first: never follow a link that
  // someone else may have planted, and remember who owns the file.
  std::optional<uid_t> owner;
  if (root_checks || limits.check_file) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return Unavailable(method, Error(fmt::format("{} is a symbolic link", socket_path)));
      }
      if (limits.check_file && !S_ISSOCK(st.st_mode)) {
        return Unavailable(method, Error(fmt::format("{} is not a socket", socket_path)));
      }
      owner = st.st_uid;
      if (limits.check_file) LogAppSocketOwner(socket_path, st.st_uid, options_.app_user_uid);
    }
  }

  FdCloser conn;
  conn.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (conn.fd < 0) return Unavailable(method, ErrnoError(errno));
  ConnectOutcome c = Connect(conn.fd, socket_path, deadline, give_up);
  if (c.timed_out) return TimedOut();
  if (c.error) {
    // No server listening: the plain system error, so that callers can
    // tell a stopped daemon or a closed desktop program.
    if (NoServer(*c.error)) return Failed(CallErrorKind::NoServer, *c.error);
    return Unavailable(method, *c.error);
  }

  // Who serves the socket, before anything is sent.
  if ((agent && options_.agent_server_uid) || root_checks) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return Unavailable(method, Wrap("cannot read the server's credentials", ErrnoError(errno)));
    }
    if (agent && cred.uid != *options_.agent_server_uid) {
      return Unavailable(method,
                         Error(fmt::format("socket served by uid {}, expected uid {}", cred.uid, *options_.agent_server_uid)));
    }
    if (root_checks && (!owner || cred.uid != *owner)) {
      return Unavailable(method, Error(fmt::format("socket served by uid {}, but the socket file belongs to uid {}",
                                                   cred.uid, owner ? static_cast<int64_t>(*owner) : -1)));
    }
  }

  if (auto st = rpc::WriteFramed(conn.fd, *body, deadline); !st) {
    if (st.error().IsErrno(ETIMEDOUT)) return TimedOut();
    return Failed(CallErrorKind::Transport, Wrap("rpc", st.error()));
  }
  // The answer cannot be there yet: look for it for a moment, else sleep
  // until it comes, before the first read, which then takes the whole of
  // a small answer at once.
  bool in = false;
  if (g_spin_skip.load(std::memory_order_relaxed) > 0) {
    g_spin_skip.fetch_sub(1, std::memory_order_relaxed);
  } else if (!g_spinning.exchange(true, std::memory_order_acquire)) {
    in = SpinForAnswer(conn.fd);
    const int after = g_spin_after.load(std::memory_order_relaxed);
    if (in) {
      g_spin_after.store(0, std::memory_order_relaxed);
    } else {
      g_spin_skip.store(after, std::memory_order_relaxed);
      g_spin_after.store(std::clamp(after * 2, 1, kMaxSpinSkip), std::memory_order_relaxed);
    }
    g_spinning.store(false, std::memory_order_release);
  }
  auto frame = rpc::FrameReader(conn.fd).Next(deadline, limits.max_frame, !in);
  if (!frame) {
    if (frame.error().IsErrno(ETIMEDOUT)) return TimedOut();
    if (frame.error().message() == rpc::kEOF) {
      return Failed(CallErrorKind::Transport, Error("rpc: connection closed before the answer"));
    }
    return Failed(CallErrorKind::Transport, Wrap("rpc", frame.error()));
  }
  auto resp = rpc::DecodeResponse(*frame, limits.max_elements, limits.reply);
  if (!resp) return Failed(CallErrorKind::Transport, resp.error());
  if (resp->seq != seq) return Failed(CallErrorKind::Transport, Error("rpc: answer to another call"));
  if (!resp->error.empty()) return Failed(CallErrorKind::Remote, Error(resp->error));
  CallResult ok;
  ok.reply = std::move(resp->reply);
  return ok;
}

}  // namespace palvenor::rpcclient
