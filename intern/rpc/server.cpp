#include "intern/rpc/server.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "intern/logging/logging.h"
#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/common/thread_name.h"

namespace palvenor::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

thread_local const Caller* t_caller = nullptr;

// Bytes the parsed tree of a request may take per element of its wire form
// (a JSON node, its place in the parent container, a key's text header).
constexpr size_t kParsedElementCost = 96;
// How soon a request that waits for room in its caller's share looks again.
constexpr auto kShareRetry = std::chrono::milliseconds(5);
// While connections are open the timer thread looks at their deadlines at
// least this often, so a deadline further out never needs to wake it.
constexpr auto kTick = std::chrono::seconds(1);
// Ticks without any connection after which the timer thread sleeps until
// woken.
constexpr int kIdleTicks = 10;
// How long the leading worker, right after it handled something, looks
// for the next event before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(200);
// A holding thread with nothing to do for this long ends.
constexpr auto kHoldingIdle = std::chrono::seconds(30);
// The largest piece of a request body read at once: a peer that only
// announces a large frame does not make us allocate it.
constexpr size_t kReadStep = 1u << 20;
// What one read asks for when the next request's length is not known yet,
// or its rest is short: a whole small request (its length prefix and body)
// comes in with one call. Bytes beyond the request are kept for the next.
constexpr size_t kReadAhead = 16u << 10;

std::string SizeText(size_t n) {
  if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

int TimeoutMs(TimePoint at) {
  if (at == kNever) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
  // Round up so that a wait never ends just before the deadline.
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1 << 30));
}

// What a worker's epoll event points at: a connection or a watched
// descriptor (the stop event points at nothing).
struct Polled {
  bool watched = false;
};

}  // namespace

// One served connection. The read turn (the fields up to mu) belongs to
// the one worker that epoll handed the connection to: it is registered
// one-shot and re-armed only when that worker is done with it.
struct ServedConn : Polled {
  int fd = -1;
  ConnOptions opt;
  std::function<void()> done;
  std::weak_ptr<ServedConn> self;

  std::string head;  // the length prefix read so far
  std::string body;
  // Bytes read past the request being read (the start of the next one);
  // taken from in_pos on. A connection with such bytes gets its read turn
  // from the hub's ready list, since epoll would not report them again.
  std::string in;
  size_t in_pos = 0;
  size_t body_len = 0;
  bool have_head = false;
  bool bytes_taken = false;  // the caller's share holds `held` bytes for the frame
  size_t held = 0;
  TimePoint frame_start;
  TimePoint share_deadline;

  std::mutex mu;  // guards the rest
  enum class Turn { kArmed, kReading, kParked, kDone } turn = Turn::kArmed;
  int in_flight = 0;
  TimePoint idle_deadline = kNever;
  TimePoint frame_deadline = kNever;  // a request begun must be in by then
  TimePoint retry_at = kNever;        // parked: look at the share again
  // Reply bytes the peer has not taken yet; the timer thread sends them.
  std::string out;
  size_t out_sent = 0;
  TimePoint write_deadline = kNever;
  bool write_failed = false;
  bool watching_out = false;
  bool closed = false;
  // In the workers' epoll: a connection served at once on the worker that
  // accepted it is added only when it first waits for input.
  bool registered = false;

  bool pending_out() const { return out_sent < out.size(); }
  bool buffered() const { return in_pos < in.size(); }
};

class Server::Watched : public Polled {
 public:
  std::weak_ptr<Hub> hub;
  int fd = -1;
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  std::function<void()> ready;
  bool removed = false;
  int busy = 0;  // workers inside ready
};

namespace {
// The hub whose worker this thread is, the watched descriptor whose ready
// it is running, and the connection that ready attached, which this
// worker serves next.
thread_local Server::Hub* t_hub = nullptr;
thread_local Server::Watched* t_watched = nullptr;
thread_local std::shared_ptr<ServedConn> t_handoff;
// Whether this worker leads (waits on the workers' epoll itself).
thread_local bool t_leading = false;
}  // namespace

struct Server::Hub : std::enable_shared_from_this<Hub> {
  ~Hub() {
    for (int fd : {ep, relay_ep, wake_fd, io_ep, io_wake, ready_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Services and their methods; never removed, so method pointers stay
  // valid as long as the hub.
  mutable std::shared_mutex services_mu;
  std::map<std::string, std::map<std::string, Method>> services;

  PoolOptions pool;
  std::once_flag started;
  bool start_failed = false;
  int ep = -1;       // the workers' epoll: every connection, one-shot
  // Only one worker at a time, the leader, waits on ep (spinning for a
  // moment after it handled something, then asleep), so an event wakes at
  // most that one, and none while it spins. The others wait on relay_ep,
  // which holds ep one-shot and is armed only while no worker leads: when
  // the leader goes off to decode a request or run a call (StepDown), an
  // event that comes meanwhile wakes one of them, which takes the lead.
  int relay_ep = -1;
  std::mutex lead_mu;  // guards led and relay_armed
  bool led = false;
  bool relay_armed = false;
  int wake_fd = -1;  // readable once stopping: ends every worker
  int io_ep = -1;    // the timer thread's epoll: connections with replies left to send
  int io_wake = -1;
  // Connections whose next request is already read in part (two requests
  // came in one read): a worker takes them from here, woken by ready_fd,
  // which is readable while the list is not empty.
  int ready_fd = -1;
  Polled ready_tag;  // what ready_fd's epoll event points at
  Polled relay_tag;  // what ep's event in relay_ep points at
  std::mutex ready_mu;
  std::deque<std::shared_ptr<ServedConn>> ready;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  // When the timer thread means to look at the deadlines next (steady
  // clock ticks); kAwake while it looks.
  static constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> planned{kAwake};

  std::mutex mu;  // conns and the holding queue; taken before a Conn's mu
  std::unordered_map<ServedConn*, std::shared_ptr<ServedConn>> conns;
  // Kept while the hub lives: an event of the workers' epoll may still
  // point at one that was unwatched.
  std::vector<std::shared_ptr<Watched>> watched;
  std::condition_variable hold_cv;
  struct HoldTask {
    uid_t uid;
    std::function<void()> run;
  };
  std::deque<HoldTask> hold_queue;
  // Holding calls running per account: one account takes at most a
  // quarter of the holding threads (root is not bounded), so others'
  // long polls still find one.
  std::map<uid_t, int> hold_running;
  int hold_threads = 0;
  int hold_idle = 0;
  int hold_per_uid() const { return std::max(pool.holding_workers / 4, 1); }
  // The first queued task whose account may run one more; end() if none.
  std::deque<HoldTask>::iterator NextHoldTask();

  const Method* Lookup(const std::string& full_name, std::string& error) const;
  Status Start();
  void Stop();
  void Attach(int fd, ConnOptions options, std::function<void()> done);

  void WorkerLoop();
  // Takes the lead unless another worker has it.
  bool TryLead();
  // Gives the lead up before work that may take a while; nothing if this
  // worker does not lead.
  void StepDown();
  void SetRelay(bool armed);
  void TimerLoop();
  void HoldLoop();
  void Hold(uid_t uid, std::function<void()> task);

  void ReadRequests(const std::shared_ptr<ServedConn>& conn);
  // False when the read turn was handed on.
  bool HandleFrame(const std::shared_ptr<ServedConn>& conn, std::string frame, size_t held);
  void RunCall(const std::shared_ptr<ServedConn>& conn, const Method* method, Request req, size_t kept);
  void Respond(ServedConn& conn, Response resp);
  void Flush(ServedConn& conn, std::unique_lock<std::mutex>& lk);
  // Hands the read turn back to epoll; false when the connection cannot
  // be added to it (its reading is then over).
  bool Arm(ServedConn& conn, std::unique_lock<std::mutex>& lk);
  // Arms the connection, or puts it on the ready list when bytes of its
  // next request are read already; false as for Arm.
  bool Resume(ServedConn& conn, std::unique_lock<std::mutex>& lk);
  std::shared_ptr<ServedConn> TakeReady();
  // One read into the connection's read-ahead bytes; false when the
  // reading stopped (no bytes now: the connection waits for more; or it
  // ended).
  bool ReadMore(const std::shared_ptr<ServedConn>& conn);
  void RunWatched(Watched& w);
  void WaitForMore(ServedConn& conn);
  void EndReading(const std::shared_ptr<ServedConn>& conn, std::string_view why);
  // Closes the connection once nothing of it is left; unlocks lk.
  void MaybeFinish(const std::shared_ptr<ServedConn>& conn, std::unique_lock<std::mutex>& lk);
  void NoteDeadline(TimePoint at);
};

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

Caller ReadCaller(int fd, bool with_groups) {
  Caller c;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return c;
  c.known = true;
  c.pid = cred.pid;
  c.uid = cred.uid;
  c.gid = cred.gid;
  if (with_groups) ReadCallerGroups(fd, c);
  return c;
}

void ReadCallerGroups(int fd, Caller& c) {
  if (!c.known || c.groups_read) return;
  c.groups_read = true;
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
}

const Caller& CurrentCaller() {
  static const Caller unknown;
  return t_caller != nullptr ? *t_caller : unknown;
}


const Method* Server::Hub::Lookup(const std::string& full_name, std::string& error) const {
  auto dot = full_name.rfind('.');
  if (dot == std::string::npos) {
    error = "rpc: service/method request ill-formed: " + full_name;
    return nullptr;
  }
  std::string service = full_name.substr(0, dot);
  std::string method = full_name.substr(dot + 1);
  std::shared_lock lk(services_mu);
  auto s = services.find(service);
  if (s == services.end()) {
    error = "rpc: can't find service " + full_name;
    return nullptr;
  }
  auto m = s->second.find(method);
  if (m == s->second.end()) {
    error = "rpc: can't find method " + full_name;
    return nullptr;
  }
  return &m->second;
}

Status Server::Hub::Start() {
  std::call_once(started, [this] {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    relay_ep = ::epoll_create1(EPOLL_CLOEXEC);
    io_ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    io_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_event ready_ev{};
    ready_ev.events = EPOLLIN;
    ready_ev.data.ptr = &ready_tag;
    // No worker leads yet: the relay is armed.
    epoll_event relay_ev{};
    relay_ev.events = EPOLLIN | EPOLLONESHOT;
    relay_ev.data.ptr = &relay_tag;
    relay_armed = true;
    if (ep < 0 || relay_ep < 0 || io_ep < 0 || wake_fd < 0 || io_wake < 0 || ready_fd < 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd, &ev) != 0 || ::epoll_ctl(relay_ep, EPOLL_CTL_ADD, wake_fd, &ev) != 0 ||
        ::epoll_ctl(io_ep, EPOLL_CTL_ADD, io_wake, &ev) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, ready_fd, &ready_ev) != 0 ||
        ::epoll_ctl(relay_ep, EPOLL_CTL_ADD, ep, &relay_ev) != 0) {
      logging::Errorf("daemon", "rpc: cannot set up the server's threads: {}", ErrnoText(errno));
      start_failed = true;
      return;
    }
    auto self = shared_from_this();
    for (int i = 0; i < std::max(pool.workers, 1); ++i) {
      threads.emplace_back([self] {
        SetThreadName("rpc-worker");
        self->WorkerLoop();
      });
    }
    threads.emplace_back([self] {
      SetThreadName("rpc-timer");
      self->TimerLoop();
    });
  });
  if (start_failed) return Fail("rpc: server threads not started");
  return {};
}

void Server::Hub::Stop() {
  {
    std::lock_guard lk(mu);
    if (stopping.exchange(true)) return;
  }
  hold_cv.notify_all();
  const uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  if (io_wake >= 0) (void)!::write(io_wake, &one, sizeof one);
  for (auto& t : threads) {
    // The last reference to a server may go on one of its own threads (a
    // connection's done callback); that thread ends by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // Connections still open are cut; a holding call still running finds
  // its connection closed and drops its reply.
  std::vector<std::shared_ptr<ServedConn>> left;
  {
    std::lock_guard lk(mu);
    for (auto& [p, c] : conns) left.push_back(c);
    conns.clear();
  }
  for (auto& c : left) {
    std::function<void()> done;
    {
      std::lock_guard lk(c->mu);
      if (c->closed) continue;
      c->closed = true;
      ::close(c->fd);
      done = std::move(c->done);
    }
    if (done) done();
  }
}

void Server::Hub::NoteDeadline(TimePoint at) {
  if (at == kNever) return;
  int64_t p = planned.load();
  if (p == kAwake || at.time_since_epoch().count() < p) {
    const uint64_t one = 1;
    (void)!::write(io_wake, &one, sizeof one);
  }
}

void Server::Hub::Attach(int fd, ConnOptions options, std::function<void()> done) {
  if (!Start() || stopping) {
    ::close(fd);
    if (done) done();
    return;
  }
  auto conn = std::make_shared<ServedConn>();
  conn->fd = fd;
  conn->opt = std::move(options);
  conn->done = std::move(done);
  conn->self = conn;
  if (conn->opt.idle_limit.count() > 0) conn->idle_deadline = Clock::now() + conn->opt.idle_limit;
  {
    std::lock_guard lk(mu);
    conns.emplace(conn.get(), conn);
  }
  TimePoint idle = conn->idle_deadline;
  if (t_hub == this && t_watched != nullptr && !t_handoff) {
    // Accepted by this worker: its request is most likely in already, so
    // this worker reads it as soon as the accepting is done, instead of
    // waking another one.
    {
      std::lock_guard lk(conn->mu);
      conn->turn = ServedConn::Turn::kReading;
    }
    t_handoff = std::move(conn);
  } else {
    std::unique_lock lk(conn->mu);
    if (!Arm(*conn, lk)) {
      MaybeFinish(conn, lk);
      return;
    }
  }
  NoteDeadline(idle);
}

bool Server::Hub::Arm(ServedConn& conn, std::unique_lock<std::mutex>&) {
  conn.turn = ServedConn::Turn::kArmed;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = &conn;
  if (conn.registered) {
    (void)::epoll_ctl(ep, EPOLL_CTL_MOD, conn.fd, &ev);
    return true;
  }
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
    logging::Debugf("daemon", "rpc: cannot serve connection: {}", ErrnoText(errno));
    conn.turn = ServedConn::Turn::kDone;
    return false;
  }
  conn.registered = true;
  return true;
}

bool Server::Hub::Resume(ServedConn& conn, std::unique_lock<std::mutex>& lk) {
  if (!conn.buffered()) return Arm(conn, lk);
  auto self = conn.self.lock();
  if (!self) {
    conn.turn = ServedConn::Turn::kDone;
    return false;
  }
  // Held like an armed connection: nothing closes it meanwhile.
  conn.turn = ServedConn::Turn::kArmed;
  std::lock_guard rl(ready_mu);
  if (ready.empty()) {
    const uint64_t one = 1;
    (void)!::write(ready_fd, &one, sizeof one);
  }
  ready.push_back(std::move(self));
  return true;
}

std::shared_ptr<ServedConn> Server::Hub::TakeReady() {
  std::lock_guard rl(ready_mu);
  if (ready.empty()) return nullptr;
  std::shared_ptr<ServedConn> conn = std::move(ready.front());
  ready.pop_front();
  if (ready.empty()) {
    uint64_t v;
    (void)!::read(ready_fd, &v, sizeof v);
  }
  return conn;
}

void Server::Hub::RunWatched(Watched& w) {
  {
    std::lock_guard lk(w.mu);
    if (w.removed) return;
    ++w.busy;
  }
  t_watched = &w;
  // What ready does is its owner's (an accept, say, that may have to wait
  // for descriptors to free up): another worker may lead meanwhile.
  StepDown();
  try {
    w.ready();
  } catch (const std::exception& e) {
    logging::Errorf("daemon", "rpc: watched descriptor: {}", e.what());
  }
  t_watched = nullptr;
  {
    std::lock_guard lk(w.mu);
    --w.busy;
  }
  w.cv.notify_all();
  // The connection ready attached: read on this thread.
  if (std::shared_ptr<ServedConn> conn = std::exchange(t_handoff, nullptr)) ReadRequests(conn);
}

void Server::Hub::SetRelay(bool armed) {
  if (relay_armed == armed) return;
  relay_armed = armed;
  epoll_event ev{};
  ev.events = armed ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
  ev.data.ptr = &relay_tag;
  (void)::epoll_ctl(relay_ep, EPOLL_CTL_MOD, ep, &ev);
}

bool Server::Hub::TryLead() {
  // A worker that finds the lock taken leaves the lead to the one that has
  // it, or that is giving it up and arming the relay meanwhile (which then
  // wakes a follower for the next event): either way nothing is lost by
  // not waiting, and the workers do not queue on the lock.
  std::unique_lock lk(lead_mu, std::try_to_lock);
  if (!lk.owns_lock() || led) return false;
  led = true;
  // The leader waits on ep itself: an event must not wake a follower too.
  SetRelay(false);
  t_leading = true;
  return true;
}

void Server::Hub::StepDown() {
  if (!t_leading || t_hub != this) return;
  t_leading = false;
  std::lock_guard lk(lead_mu);
  led = false;
  // Arming looks at ep at once: an event already waiting wakes a follower.
  SetRelay(true);
}

void Server::Hub::WorkerLoop() {
  t_hub = this;
  for (;;) {
    epoll_event ev{};
    int n = 0;
    if (!t_leading && !TryLead()) {
      // Another worker leads. An event that waits already is taken at
      // once (a busy server keeps its workers awake); else this worker
      // sleeps until the relay says an event came while none leads (or the
      // server stops).
      n = ::epoll_wait(ep, &ev, 1, 0);
      if (n == 0) {
        n = ::epoll_wait(relay_ep, &ev, 1, -1);
        if (n < 0 && errno != EINTR) {
          logging::Errorf("daemon", "rpc: worker stops: {}", ErrnoText(errno));
          return;
        }
        if (n > 0 && ev.data.ptr == nullptr) return;  // stopping
        continue;
      }
    } else {
      // Leading. Right after it handled something the leader looks for
      // the next event for a moment before it sleeps: callers that follow
      // each other closely (a command line making one call per
      // connection, say) then meet a worker awake instead of paying for a
      // wake-up. An idle server never spins, and the spinning leader
      // yields its core between looks, so on a busy machine it does not
      // hold off the caller or a worker running a call on the same core.
      const auto until = Clock::now() + kSpin;
      do {
        n = ::epoll_wait(ep, &ev, 1, 0);
        if (n == 0) ::sched_yield();
      } while (n == 0 && Clock::now() < until);
      if (n == 0) n = ::epoll_wait(ep, &ev, 1, -1);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::Errorf("daemon", "rpc: worker stops: {}", ErrnoText(errno));
      return;
    }
    if (n == 0) continue;
    if (ev.data.ptr == nullptr) return;  // stopping
    if (ev.data.ptr == &ready_tag) {
      if (std::shared_ptr<ServedConn> conn = TakeReady()) {
        {
          std::lock_guard lk(conn->mu);
          conn->turn = ServedConn::Turn::kReading;
        }
        ReadRequests(conn);
      }
      continue;
    }
    if (static_cast<Polled*>(ev.data.ptr)->watched) {
      RunWatched(*static_cast<Watched*>(static_cast<Polled*>(ev.data.ptr)));
      continue;
    }
    auto* raw = static_cast<ServedConn*>(static_cast<Polled*>(ev.data.ptr));
    // An armed connection is never closed, so it is still alive here.
    std::shared_ptr<ServedConn> conn = raw->self.lock();
    if (!conn) continue;
    {
      std::lock_guard lk(conn->mu);
      conn->turn = ServedConn::Turn::kReading;
    }
    ReadRequests(conn);
  }
}

void Server::Hub::WaitForMore(ServedConn& conn) {
  std::unique_lock lk(conn.mu);
  bool partial = conn.have_head || !conn.head.empty();
  TimePoint note = kNever;
  if (partial && conn.opt.frame_limit.count() > 0 && conn.frame_deadline == kNever) {
    conn.frame_deadline = conn.frame_start + conn.opt.frame_limit;
    note = conn.frame_deadline;
  }
  if (!Arm(conn, lk)) {
    if (auto self = conn.self.lock()) return MaybeFinish(self, lk);
  }
  lk.unlock();
  NoteDeadline(note);
}

void Server::Hub::EndReading(const std::shared_ptr<ServedConn>& conn, std::string_view why) {
  if (!why.empty()) logging::Debugf("daemon", "rpc: connection dropped: {}", why);
  if (conn->bytes_taken && conn->opt.share) conn->opt.share->GiveBytes(conn->held);
  conn->bytes_taken = false;
  conn->held = 0;
  std::string().swap(conn->body);
  std::string().swap(conn->in);
  conn->in_pos = 0;
  std::unique_lock lk(conn->mu);
  conn->turn = ServedConn::Turn::kDone;
  conn->frame_deadline = kNever;
  conn->retry_at = kNever;
  MaybeFinish(conn, lk);
}

bool Server::Hub::ReadMore(const std::shared_ptr<ServedConn>& conn) {
  ServedConn& c = *conn;
  char buf[kReadAhead];
  for (;;) {
    ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitForMore(c);
      } else {
        EndReading(conn, ErrnoText(errno));
      }
      return false;
    }
    if (r == 0) {
      const bool between = !c.have_head && c.head.empty();
      EndReading(conn, between ? "" : "unexpected EOF");
      return false;
    }
    if (c.in_pos == c.in.size()) {
      c.in.clear();
      c.in_pos = 0;
    }
    c.in.append(buf, static_cast<size_t>(r));
    return true;
  }
}

void Server::Hub::ReadRequests(const std::shared_ptr<ServedConn>& conn) {
  ServedConn& c = *conn;
  const int fd = c.fd;
  // Bytes already read and not yet used, taken up to n.
  auto take = [&c](std::string& to, size_t n) {
    size_t k = std::min(n, c.in.size() - c.in_pos);
    to.append(c.in, c.in_pos, k);
    c.in_pos += k;
    if (c.in_pos == c.in.size()) {
      c.in.clear();
      c.in_pos = 0;
    }
  };
  for (;;) {
    if (!c.have_head) {
      if (c.head.empty() && c.buffered()) c.frame_start = Clock::now();
      take(c.head, 4 - c.head.size());
      if (c.head.size() < 4) {
        if (!ReadMore(conn)) return;
        continue;
      }
      const auto* h = reinterpret_cast<const unsigned char*>(c.head.data());
      uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
      size_t max_size = c.opt.max_frame;
      if (max_size == 0 || max_size > kMaxFrameSize) max_size = kMaxFrameSize;
      if (n > max_size) {
        return EndReading(conn, fmt::format("rpc: frame of {} bytes exceeds the {} limit", n, SizeText(max_size)));
      }
      c.have_head = true;
      c.body_len = n;
      c.share_deadline = c.frame_start + (c.opt.frame_limit.count() > 0 ? c.opt.frame_limit
                                                                         : std::chrono::milliseconds(10000));
    }
    if (!c.bytes_taken) {
      // The frame and the tree parsed from it count against the caller's
      // share from the moment its length is known until they are freed.
      if (CallerShare* share = c.opt.share.get()) {
        size_t n = c.body_len;
        size_t elements = c.opt.max_elements != 0 ? std::min(n, c.opt.max_elements) : n;
        size_t want = n + elements * kParsedElementCost;
        auto now = Clock::now();
        if (!share->TakeBytes(want, now)) {
          if (want > share->max_bytes() || now >= c.share_deadline) {
            return EndReading(conn, "rpc: caller holds too much request data");
          }
          // The caller's other requests hold the room: look again soon,
          // without holding a worker meanwhile.
          std::unique_lock lk(c.mu);
          c.turn = ServedConn::Turn::kParked;
          c.retry_at = std::min(now + kShareRetry, c.share_deadline);
          if (c.opt.frame_limit.count() > 0 && c.frame_deadline == kNever) {
            c.frame_deadline = c.frame_start + c.opt.frame_limit;
          }
          lk.unlock();
          NoteDeadline(c.retry_at);
          return;
        }
        c.held = want;
      }
      c.bytes_taken = true;
    }
    if (c.body.size() < c.body_len) take(c.body, c.body_len - c.body.size());
    if (c.body.size() < c.body_len) {
      const size_t left = c.body_len - c.body.size();
      if (left < kReadAhead) {
        if (!ReadMore(conn)) return;
        continue;
      }
      // A long rest goes straight into the body, in steps, and no further
      // than the request's end.
      size_t old = c.body.size();
      size_t step = std::min(left, kReadStep);
      c.body.resize(old + step);
      ssize_t r = ::recv(fd, c.body.data() + old, step, MSG_DONTWAIT);
      if (r < 0) {
        c.body.resize(old);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitForMore(c);
        return EndReading(conn, ErrnoText(errno));
      }
      c.body.resize(old + static_cast<size_t>(r));
      if (r == 0) return EndReading(conn, "unexpected EOF");
      continue;
    }
    // A whole request is in.
    std::string frame = std::move(c.body);
    c.body = std::string();
    c.head.clear();
    c.have_head = false;
    c.bytes_taken = false;
    size_t held = std::exchange(c.held, 0);
    {
      std::lock_guard lk(c.mu);
      c.frame_deadline = kNever;
      c.retry_at = kNever;
      if (c.opt.idle_limit.count() > 0) c.idle_deadline = Clock::now() + c.opt.idle_limit;
    }
    if (!HandleFrame(conn, std::move(frame), held)) return;
  }
}

bool Server::Hub::HandleFrame(const std::shared_ptr<ServedConn>& conn, std::string frame, size_t held) {
  ServedConn& c = *conn;
  CallerShare* share = c.opt.share.get();
  auto release = [&] {
    if (share != nullptr && held != 0) share->GiveBytes(held);
    held = 0;
  };
  // Decoding and the call may take a while: another worker leads
  // meanwhile.
  StepDown();
  const size_t frame_bytes = frame.size();
  auto head = DecodeRequestHead(frame, c.opt.max_elements);
  std::string().swap(frame);
  if (!head) {
    release();
    logging::Debugf("daemon", "rpc: bad request: {}", head.error());
    EndReading(conn, "");
    return false;
  }
  std::string lookup_error;
  const Method* method = Lookup(head->method, lookup_error);
  if (!method) {
    release();
    Respond(c, Response{head->seq, head->method, lookup_error, {}});
    return true;
  }
  if (c.opt.admit) {
    if (auto st = c.opt.admit(head->method, c.opt.caller); !st) {
      release();
      Respond(c, Response{head->seq, head->method, st.error().text(), {}});
      return true;
    }
  }
  // A call beyond the connection's or the caller's calls is refused
  // before its arguments are decoded.
  bool over = false;
  {
    std::lock_guard lk(c.mu);
    over = c.opt.max_in_flight > 0 && c.in_flight >= c.opt.max_in_flight;
    if (!over && share != nullptr && !share->TakeCall()) over = true;
    if (!over) ++c.in_flight;
  }
  if (over) {
    release();
    Respond(c, Response{head->seq, head->method, "rpc: too many calls in flight", {}});
    return true;
  }
  auto give_call = [&] {
    if (share != nullptr) share->GiveCall();
    std::unique_lock lk(c.mu);
    --c.in_flight;
  };
  ArgLimits arg_limits;
  if (c.opt.arg_keys) arg_limits.keys = c.opt.arg_keys(head->method);
  if (c.opt.decode_base != 0 || c.opt.decode_per_byte != 0) {
    arg_limits.budget = c.opt.decode_base + c.opt.decode_per_byte * frame_bytes;
  }
  size_t args_cost = 0;
  auto args = DecodeArgs(head->args, arg_limits, &args_cost);
  head->args = Json();
  if (!args) {
    give_call();
    release();
    Respond(c, Response{head->seq, head->method, args.error().text(), {}});
    return true;
  }
  // The call holds its decoded arguments instead of the frame and tree.
  if (share != nullptr) {
    if (args_cost <= held) {
      share->GiveBytes(held - args_cost);
      held = args_cost;
    } else if (share->TakeBytes(args_cost - held, Clock::now())) {
      held = args_cost;
    } else {
      give_call();
      release();
      Respond(c, Response{head->seq, head->method, "rpc: caller holds too much request data", {}});
      return true;
    }
  }
  running.fetch_add(1);
  Request req{head->seq, std::move(head->method), std::move(*args)};
  if (c.opt.holds && c.opt.holds(req.method)) {
    // It may hold for long: a holding thread runs it, and this worker goes
    // on reading the connection.
    Hold(c.opt.caller.uid,
         [this, conn, method, req = std::move(req), held]() mutable { RunCall(conn, method, std::move(req), held); });
    return true;
  }
  // A quick call runs here; the connection's next request is read by
  // another worker meanwhile.
  {
    // Should the connection not go into epoll, its reading is over and
    // the call's end closes it.
    std::unique_lock lk(c.mu);
    (void)Resume(c, lk);
  }
  RunCall(conn, method, std::move(req), held);
  return false;
}

void Server::Hub::RunCall(const std::shared_ptr<ServedConn>& conn, const Method* method, Request req, size_t kept) {
  t_caller = &conn->opt.caller;
  Response resp{req.seq, req.method, "", {}};
  try {
    if (auto st = (*method)(req.args, resp.reply); !st) {
      resp.error = st.error().text();
      resp.reply.clear();
    }
  } catch (const std::exception& e) {
    resp.error = fmt::format("rpc: method {} failed: {}", req.method, e.what());
    resp.reply.clear();
  }
  t_caller = nullptr;
  req.args.clear();
  Respond(*conn, std::move(resp));
  if (CallerShare* share = conn->opt.share.get()) {
    share->GiveBytes(kept);
    share->GiveCall();
  }
  running.fetch_sub(1);
  TimePoint note = kNever;
  std::unique_lock lk(conn->mu);
  --conn->in_flight;
  if (conn->opt.idle_limit.count() > 0) note = conn->idle_deadline = Clock::now() + conn->opt.idle_limit;
  MaybeFinish(conn, lk);
  NoteDeadline(note);
}

void Server::Hub::Respond(ServedConn& conn, Response resp) {
  // Encoded behind its length, in the buffer that goes out.
  auto body = EncodeResponseFrame(resp);
  if (!body) {
    // The reply held something that cannot travel; the caller still gets
    // an answer to its call.
    resp.error = body.error().text();
    resp.reply.clear();
    body = EncodeResponseFrame(resp);
    if (!body) return;
  }
  std::string framed = std::move(*body);
  std::unique_lock lk(conn.mu);
  if (conn.closed || conn.write_failed) return;
  if (conn.pending_out()) {
    // Replies go out whole and in order, after those still waiting.
    conn.out.append(framed);
    return;
  }
  conn.out = std::move(framed);
  conn.out_sent = 0;
  Flush(conn, lk);
  if (conn.pending_out() && !conn.watching_out && !conn.write_failed) {
    // The peer does not take it now: the timer thread sends the rest, and
    // gives the connection up if the peer takes nothing for too long.
    conn.write_deadline = Clock::now() + kResponseWriteLimit;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &conn;
    if (::epoll_ctl(io_ep, EPOLL_CTL_ADD, conn.fd, &ev) == 0) {
      conn.watching_out = true;
      TimePoint at = conn.write_deadline;
      lk.unlock();
      NoteDeadline(at);
    } else {
      conn.write_failed = true;
    }
  }
}

void Server::Hub::Flush(ServedConn& conn, std::unique_lock<std::mutex>&) {
  while (conn.pending_out()) {
    ssize_t w = ::send(conn.fd, conn.out.data() + conn.out_sent, conn.out.size() - conn.out_sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      logging::Debugf("daemon", "rpc: cannot write response: {}", ErrnoText(errno));
      conn.write_failed = true;
      break;
    }
    conn.out_sent += static_cast<size_t>(w);
    conn.write_deadline = Clock::now() + kResponseWriteLimit;
  }
  std::string().swap(conn.out);
  conn.out_sent = 0;
  conn.write_deadline = kNever;
  if (conn.watching_out) {
    (void)::epoll_ctl(io_ep, EPOLL_CTL_DEL, conn.fd, nullptr);
    conn.watching_out = false;
  }
}

void Server::Hub::MaybeFinish(const std::shared_ptr<ServedConn>& conn, std::unique_lock<std::mutex>& lk) {
  ServedConn& c = *conn;
  if (c.closed || c.turn != ServedConn::Turn::kDone || c.in_flight != 0 || (c.pending_out() && !c.write_failed)) {
    lk.unlock();
    return;
  }
  c.closed = true;
  if (c.watching_out) (void)::epoll_ctl(io_ep, EPOLL_CTL_DEL, c.fd, nullptr);
  c.watching_out = false;
  // No EPOLL_CTL_DEL for the workers' epoll: the connection is done, so
  // the worker that ended its reading took its last one-shot event and
  // nothing armed it again; close drops the disarmed entry (or, while a
  // child process still holds a copy of the descriptor, leaves one that
  // cannot fire).
  ::close(c.fd);
  std::function<void()> done = std::move(c.done);
  c.done = nullptr;
  lk.unlock();
  {
    std::lock_guard hl(mu);
    conns.erase(conn.get());
  }
  if (done) {
    // The owner's callback may wait for its own lock: another worker leads
    // meanwhile.
    StepDown();
    done();
  }
}

void Server::Hub::TimerLoop() {
  int idle_ticks = 0;
  std::vector<std::shared_ptr<ServedConn>> open;
  for (;;) {
    if (stopping) return;
    planned.store(kAwake);
    {
      uint64_t v;
      (void)!::read(io_wake, &v, sizeof v);
    }
    const auto now = Clock::now();
    TimePoint next = kNever;
    open.clear();
    {
      std::lock_guard hl(mu);
      for (auto& [p, c] : conns) open.push_back(c);
    }
    for (auto& conn : open) {
      ServedConn& c = *conn;
      std::unique_lock lk(c.mu);
      if (c.closed) continue;
      using Turn = ServedConn::Turn;
      if (c.turn == Turn::kParked && c.retry_at <= now) {
        c.retry_at = kNever;
        if (!Resume(c, lk)) {
          MaybeFinish(conn, lk);
          continue;
        }
      }
      if (c.frame_deadline <= now) {
        // The rest of a request did not come in time: the worker that reads
        // it next finds the connection ended.
        logging::Debugf("daemon", "rpc: connection dropped: {}", kTimeout);
        ::shutdown(c.fd, SHUT_RD);
        c.frame_deadline = kNever;
        if (c.turn == Turn::kParked && !Arm(c, lk)) {
          MaybeFinish(conn, lk);
          continue;
        }
      }
      if (c.turn == Turn::kArmed && c.in_flight == 0 && c.frame_deadline == kNever && c.idle_deadline <= now) {
        ::shutdown(c.fd, SHUT_RD);
        c.idle_deadline = kNever;
      }
      if (c.pending_out() && c.write_deadline <= now) {
        logging::Debugf("daemon", "rpc: cannot write response: {}", kTimeout);
        c.write_failed = true;
        ::shutdown(c.fd, SHUT_RDWR);
        c.out_sent = c.out.size();  // dropped
        Flush(c, lk);
        MaybeFinish(conn, lk);
        continue;
      }
      if (c.turn == Turn::kParked) next = std::min(next, c.retry_at);
      next = std::min(next, c.frame_deadline);
      if (c.in_flight == 0) next = std::min(next, c.idle_deadline);
      if (c.pending_out()) next = std::min(next, c.write_deadline);
    }
    idle_ticks = open.empty() ? idle_ticks + 1 : 0;
    open.clear();
    if (idle_ticks <= kIdleTicks) next = std::min(next, now + kTick);
    planned.store(next == kNever ? std::numeric_limits<int64_t>::max() : next.time_since_epoch().count());
    epoll_event evs[16];
    int n = ::epoll_wait(io_ep, evs, 16, TimeoutMs(next));
    if (n < 0 && errno != EINTR) {
      logging::Errorf("daemon", "rpc: timer stops: {}", ErrnoText(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) continue;
      std::shared_ptr<ServedConn> conn;
      {
        std::lock_guard hl(mu);
        auto it = conns.find(static_cast<ServedConn*>(evs[i].data.ptr));
        if (it != conns.end()) conn = it->second;
      }
      if (!conn) continue;
      std::unique_lock lk(conn->mu);
      if (conn->closed || !conn->watching_out) continue;
      Flush(*conn, lk);
      if (conn->write_failed) ::shutdown(conn->fd, SHUT_RDWR);
      MaybeFinish(conn, lk);
    }
  }
}

std::deque<Server::Hub::HoldTask>::iterator Server::Hub::NextHoldTask() {
  return std::find_if(hold_queue.begin(), hold_queue.end(), [&](const HoldTask& t) {
    if (t.uid == 0) return true;
    auto it = hold_running.find(t.uid);
    return it == hold_running.end() || it->second < hold_per_uid();
  });
}

void Server::Hub::Hold(uid_t uid, std::function<void()> task) {
  std::unique_lock lk(mu);
  hold_queue.push_back({uid, std::move(task)});
  if (NextHoldTask() == hold_queue.end()) return;  // its account's turn comes when one of its calls ends
  if (hold_idle > 0) {
    hold_cv.notify_all();
    return;
  }
  if (hold_threads < std::max(pool.holding_workers, 1)) {
    ++hold_threads;
    // Holding threads end by themselves once idle; each keeps the hub.
    std::thread([self = shared_from_this()] {
      SetThreadName("rpc-hold");
      self->HoldLoop();
    }).detach();
  }
  // Otherwise the task waits for a holding thread to finish its call.
}

void Server::Hub::HoldLoop() {
  std::unique_lock lk(mu);
  for (;;) {
    if (auto next = NextHoldTask(); next != hold_queue.end()) {
      HoldTask task = std::move(*next);
      hold_queue.erase(next);
      ++hold_running[task.uid];
      lk.unlock();
      task.run();
      task.run = nullptr;
      lk.lock();
      if (--hold_running[task.uid] <= 0) hold_running.erase(task.uid);
      // A task of this account may be eligible now.
      if (!hold_queue.empty()) hold_cv.notify_all();
      continue;
    }
    if (stopping) break;
    ++hold_idle;
    bool woke = hold_cv.wait_for(lk, kHoldingIdle, [&] { return stopping || NextHoldTask() != hold_queue.end(); });
    --hold_idle;
    if (!woke && hold_queue.empty()) break;
  }
  --hold_threads;
}

Server::Server() : hub_(std::make_shared<Hub>()) {}

Server::~Server() { hub_->Stop(); }

void Server::SetPool(PoolOptions pool) { hub_->pool = pool; }

int Server::running_calls() const { return hub_->running.load(); }

void Server::CutConnections(int how) {
  std::vector<std::shared_ptr<ServedConn>> open;
  {
    std::lock_guard lk(hub_->mu);
    for (auto& [p, c] : hub_->conns) open.push_back(c);
  }
  for (auto& c : open) {
    // Closing takes the connection's lock: under it, an open connection's
    // descriptor is still its own.
    std::lock_guard lk(c->mu);
    if (!c->closed) ::shutdown(c->fd, how);
  }
}

Status Server::Register(const std::string& service, std::map<std::string, Method> methods) {
  std::unique_lock lk(hub_->services_mu);
  if (hub_->services.contains(service)) return Failf("rpc: service {} already defined", service);
  hub_->services.emplace(service, std::move(methods));
  return {};
}

std::shared_ptr<Server::Watched> Server::Watch(int fd, std::function<void()> ready) {
  if (!hub_->Start()) return nullptr;
  auto w = std::make_shared<Watched>();
  w->watched = true;
  w->hub = hub_;
  w->fd = fd;
  w->ready = std::move(ready);
  {
    std::lock_guard lk(hub_->mu);
    if (hub_->stopping) return nullptr;
    hub_->watched.push_back(w);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = static_cast<Polled*>(w.get());
  std::lock_guard lk(w->mu);
  if (::epoll_ctl(hub_->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    logging::Errorf("daemon", "rpc: cannot watch descriptor: {}", ErrnoText(errno));
    w->removed = true;
    w->ready = nullptr;
    return nullptr;
  }
  return w;
}

void Server::Rewatch(const std::shared_ptr<Watched>& w) {
  if (!w) return;
  std::lock_guard lk(w->mu);
  auto hub = w->hub.lock();
  if (w->removed || !hub) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = static_cast<Polled*>(w.get());
  (void)::epoll_ctl(hub->ep, EPOLL_CTL_MOD, w->fd, &ev);
}

void Server::Unwatch(const std::shared_ptr<Watched>& w) {
  if (!w) return;
  std::unique_lock lk(w->mu);
  if (!w->removed) {
    w->removed = true;
    if (auto hub = w->hub.lock()) (void)::epoll_ctl(hub->ep, EPOLL_CTL_DEL, w->fd, nullptr);
  }
  // A ready running on this very thread cannot be waited for.
  const int mine = t_watched == w.get() ? 1 : 0;
  w->cv.wait(lk, [&] { return w->busy <= mine; });
  if (mine == 0) w->ready = nullptr;
}

void Server::Attach(int fd, ConnOptions options, std::function<void()> done) {
  hub_->Attach(fd, std::move(options), std::move(done));
}

void Server::ServeConn(int fd, ConnOptions options) {
  std::promise<void> finished;
  auto f = finished.get_future();
  hub_->Attach(fd, std::move(options), [&finished] { finished.set_value(); });
  f.wait();
}

}  // namespace palvenor::rpc
