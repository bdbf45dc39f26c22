#include "intern/rpc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "intern/logging/logging.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/common/thread_name.h"

namespace palvenor::rpc {
namespace {

thread_local const Caller* t_caller = nullptr;

// What a connection's call tasks share with the connection; each task holds
// a reference, so the last one to finish frees it.
struct ConnState {
  int fd = -1;
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  Caller caller;
};

void Respond(ConnState& conn, Response resp) {
  auto body = EncodeResponse(resp);
  if (!body) {
    // The reply held something that cannot travel; the caller still gets
    // an answer to its call.
    resp.error = body.error().text();
    resp.reply.clear();
    body = EncodeResponse(resp);
    if (!body) return;
  }
  std::lock_guard lk(conn.write_mu);
  // A caller that stops reading must not hold a call's task for ever.
  if (auto st = WriteFrame(conn.fd, *body, std::chrono::steady_clock::now() + kResponseWriteLimit); !st) {
    logging::Debugf("daemon", "rpc: cannot write response to {}: {}", resp.method, st.error());
  }
}

// Waits until fd has data, the peer closed it, or the connection has been
// idle past the limit while no call runs. False: stop serving.
bool WaitForRequest(int fd, ConnState& conn, std::chrono::milliseconds idle_limit) {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    int timeout = -1;
    if (idle_limit.count() > 0) {
      auto left = idle_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - idle_since);
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n > 0) return true;
    // Idle: a connection whose calls still run waits for their answers.
    std::lock_guard lk(conn.mu);
    if (conn.in_flight == 0) return false;
    idle_since = std::chrono::steady_clock::now();
  }
}

// Bytes the parsed tree of a request may take per element of its wire form
// (a JSON node, its place in the parent container, a key's text header).
constexpr size_t kParsedElementCost = 96;

// Bytes of a caller's share held by one request until given back.
class HeldBytes {
 public:
  explicit HeldBytes(CallerShare* share) : share_(share) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { Release(); }
  bool Take(size_t n, std::chrono::steady_clock::time_point deadline) {
    Release();
    if (share_ == nullptr || n == 0) return true;
    if (!share_->TakeBytes(n, deadline)) return false;
    n_ = n;
    return true;
  }
  void Release() {
    if (share_ != nullptr && n_ != 0) share_->GiveBytes(n_);
    n_ = 0;
  }
  // Hands the bytes over to the call's task, which gives them back.
  size_t Keep() { return std::exchange(n_, 0); }

 private:
  CallerShare* share_;
  size_t n_ = 0;
};

}  // namespace

bool CallerShare::TakeBytes(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (n > max_bytes_) return false;
  return cv_.wait_until(lk, deadline, [&] { return bytes_ + n <= max_bytes_; }) && (bytes_ += n, true);
}

void CallerShare::GiveBytes(size_t n) {
  {
    std::lock_guard lk(mu_);
    bytes_ -= std::min(n, bytes_);
  }
  cv_.notify_all();
}

bool CallerShare::TakeCall() {
  std::lock_guard lk(mu_);
  if (max_calls_ > 0 && calls_ >= max_calls_) return false;
  ++calls_;
  return true;
}

void CallerShare::GiveCall() {
  std::lock_guard lk(mu_);
  if (calls_ > 0) --calls_;
}

size_t CallerShare::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

int CallerShare::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

Caller ReadCaller(int fd) {
  Caller c;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return c;
  c.known = true;
  c.pid = cred.pid;
  c.uid = cred.uid;
  c.gid = cred.gid;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      c.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    // glen now holds the size the kernel needs.
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return c;
}

const Caller& CurrentCaller() {
  static const Caller unknown;
  return t_caller != nullptr ? *t_caller : unknown;
}

Status Server::Register(const std::string& service, std::map<std::string, Method> methods) {
  std::unique_lock lk(mu_);
  if (services_.contains(service)) return Failf("rpc: service {} already defined", service);
  services_.emplace(service, std::move(methods));
  return {};
}

const Method* Server::Lookup(const std::string& full_name, std::string& error) const {
  auto dot = full_name.rfind('.');
  if (dot == std::string::npos) {
    error = "rpc: service/method request ill-formed: " + full_name;
    return nullptr;
  }
  std::string service = full_name.substr(0, dot);
  std::string method = full_name.substr(dot + 1);
  std::shared_lock lk(mu_);
  auto s = services_.find(service);
  if (s == services_.end()) {
    error = "rpc: can't find service " + full_name;
    return nullptr;
  }
  auto m = s->second.find(method);
  if (m == s->second.end()) {
    error = "rpc: can't find method " + full_name;
    return nullptr;
  }
  // Services are never removed, so the pointer stays valid.
  return &m->second;
}

void Server::ServeConn(int fd, ConnOptions options) {
  auto conn = std::make_shared<ConnState>();
  conn->fd = fd;
  conn->caller = std::move(options.caller);

  CallerShare* share = options.share.get();
  // Keeps the caller's share alive for the call tasks that outlive the loop.
  std::shared_ptr<CallerShare> share_ref = options.share;
  for (;;) {
    if (!WaitForRequest(fd, *conn, options.idle_limit)) break;
    const auto frame_start = std::chrono::steady_clock::now();
    Deadline frame_deadline;
    if (options.frame_limit.count() > 0) frame_deadline = frame_start + options.frame_limit;
    const auto share_deadline = frame_deadline.value_or(frame_start + std::chrono::seconds(10));
    // The frame and the tree parsed from it count against the caller's
    // share from the moment its length is known until they are freed.
    HeldBytes held(share);
    auto before_body = [&](size_t n) -> Status {
      if (share == nullptr) return {};
      size_t elements = options.max_elements != 0 ? std::min(n, options.max_elements) : n;
      if (!held.Take(n + elements * kParsedElementCost, share_deadline)) {
        return Fail("rpc: caller holds too much request data");
      }
      return {};
    };
    auto frame = ReadFrame(fd, frame_deadline, options.max_frame, before_body);
    if (!frame) {
      if (frame.error().message() != kEOF) logging::Debugf("daemon", "rpc: connection dropped: {}", frame.error());
      break;
    }
    const size_t frame_bytes = frame->size();
    auto head = DecodeRequestHead(*frame, options.max_elements);
    std::string().swap(*frame);
    if (!head) {
      logging::Debugf("daemon", "rpc: bad request: {}", head.error());
      break;
    }
    std::string lookup_error;
    const Method* method = Lookup(head->method, lookup_error);
    if (!method) {
      Respond(*conn, Response{head->seq, head->method, lookup_error, {}});
      continue;
    }
    if (options.admit) {
      if (auto st = options.admit(head->method, conn->caller); !st) {
        Respond(*conn, Response{head->seq, head->method, st.error().text(), {}});
        continue;
      }
    }
    // A call beyond the connection's or the caller's calls is refused
    // before its arguments are decoded.
    {
      std::lock_guard lk(conn->mu);
      bool over = options.max_in_flight > 0 && conn->in_flight >= options.max_in_flight;
      if (!over && share != nullptr && !share->TakeCall()) over = true;
      if (over) {
        Respond(*conn, Response{head->seq, head->method, "rpc: too many calls in flight", {}});
        continue;
      }
      ++conn->in_flight;
    }
    auto give_call = [&] {
      if (share != nullptr) share->GiveCall();
      std::lock_guard lk(conn->mu);
      --conn->in_flight;
    };
    ArgLimits arg_limits;
    if (options.arg_keys) arg_limits.keys = options.arg_keys(head->method);
    if (options.decode_base != 0 || options.decode_per_byte != 0) {
      arg_limits.budget = options.decode_base + options.decode_per_byte * frame_bytes;
    }
    size_t args_cost = 0;
    auto args = DecodeArgs(head->args, arg_limits, &args_cost);
    head->args = Json();
    if (!args) {
      give_call();
      Respond(*conn, Response{head->seq, head->method, args.error().text(), {}});
      continue;
    }
    // The call holds its decoded arguments instead of the frame and tree.
    held.Release();
    if (!held.Take(args_cost, share_deadline)) {
      give_call();
      Respond(*conn, Response{head->seq, head->method, "rpc: caller holds too much request data", {}});
      continue;
    }
    size_t kept = held.Keep();
    running_.fetch_add(1);
    // The task ends on its own; the connection waits for it below, so a
    // finished call's thread never lingers until the connection closes.
    std::thread([this, conn, method, share_ref, kept, seq = head->seq, name = std::move(head->method),
                 args = std::move(*args)]() mutable {
      SetThreadName("rpc-call");
      t_caller = &conn->caller;
      Response resp{seq, name, "", {}};
      try {
        if (auto st = (*method)(args, resp.reply); !st) {
          resp.error = st.error().text();
          resp.reply.clear();
        }
      } catch (const std::exception& e) {
        resp.error = fmt::format("rpc: method {} failed: {}", name, e.what());
        resp.reply.clear();
      }
      Respond(*conn, std::move(resp));
      t_caller = nullptr;
      args.clear();
      if (share_ref) {
        share_ref->GiveBytes(kept);
        share_ref->GiveCall();
      }
      running_.fetch_sub(1);
      std::lock_guard lk(conn->mu);
      --conn->in_flight;
      conn->cv.notify_all();
    }).detach();
  }
  {
    std::unique_lock lk(conn->mu);
    conn->cv.wait(lk, [&] { return conn->in_flight == 0; });
  }
  ::close(fd);
}

}  // namespace palvenor::rpc
