// Proxy model and lifecycle: creation, start, stop, receive-buffer sizing and
// the timer task (periodic disguise packets, reaper).
#include "pkg/connproxy/proxy.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/ranges.h>

#include "intern/common/clock.h"
#include "pkg/connproxy/data_task.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/wire_random.h"
#include "intern/common/thread_name.h"

namespace palvenor::connproxy {
namespace {

using namespace std::chrono_literals;

// These limits are plain nanosecond counts because they are compared with differences of
// NowUnixNanos values.
constexpr int64_t kAutoEntryIdle = 180'000'000'000;  // 180 s
constexpr int64_t kSessionIndexTTL = 600'000'000'000;  // 10 min
constexpr int64_t kReplyStampTTL = 3'000'000'000;      // 3 s

}  // namespace

// Checks the WireGuard port before anything is built, so a failure leaves no Proxy behind. The
// listen port is checked only in Start.
Result<std::unique_ptr<Proxy>> Proxy::NewProxy(Config config) {
  auto wg = WireAddr::Resolve(fmt::format("{}:{}", kLoopbackHost, config.wg_port));
  if (!wg || config.wg_port < 0 || config.wg_port > 65535) {
    return Failf("resolve udp {}:{}: invalid port", kLoopbackHost, config.wg_port);
  }
  if (!config.transform) config.transform = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  return std::unique_ptr<Proxy>(new Proxy(std::move(config), *wg));
}

// The WireGuard address is kept as packed bits in an atomic, which lets UpdateWGAddr replace it
// while the proxy runs.
Proxy::Proxy(Config config, WireAddr wg_addr) : config_(std::move(config)), wg_addr_(wg_addr.bits()) {
  probe_guid_ = config_.guid;
  SetWGPublicKey(config_.wg_public_key);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  data_ = std::make_unique<DataTask>(*this);
}

Proxy::~Proxy() {
  Stop();
  // The data task was given wake_fd_ in Start, so it is destroyed before the descriptor is closed;
  // otherwise it could touch a closed or reused number.
  data_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A proxy runs at most once. A failed port check or bind clears started_ so Start can be tried
// again, but after Stop quit_ stays set and Start refuses.
Status Proxy::Start() {
  if (quit_.load()) return Fail("proxy stopped");
  if (started_.exchange(true)) return Fail("proxy already started");
  // A port out of range would otherwise be cut to 16 bits and bind another port.
  if (config_.listen_port < 0 || config_.listen_port > 65535) {
    started_.store(false);
    return Failf("listen udp :{}: invalid port", config_.listen_port);
  }
  auto sock = bind_public_(WireAddr(0, static_cast<uint16_t>(config_.listen_port)));
  if (!sock) {
    started_.store(false);
    return Fail(sock.error());
  }
  if (auto size = getUDPRecvBuf(sock->get())) config_.log("UDP receive buffer: {}KB", *size / 1024);
  // Published before the tasks start, so that they find the socket from their first pass.
  conn_.store(*sock);
  config_.log_debug("listen :{}, forward to local WG {}", config_.listen_port,
                    WireAddr::FromBits(wg_addr_.load()).String());
  data_->Start(wake_fd_);
  timer_thread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("proxy-timers");
    timerTask(st);
  });
  return {};
}

// Only the first call does the work; a concurrent second call returns at once without waiting for
// the tasks. The order matters: signal quit, close the sockets and wake the data task first, then
// wait for the threads.
void Proxy::Stop() {
  if (quit_.exchange(true)) return;
  {
    // The empty lock prevents a lost wake-up. quit_ is set outside quit_mu_, so waitQuit could
    // have read it as false but not yet gone to sleep; taking the mutex waits until it sleeps, and
    // the notify then reaches it.
    std::lock_guard lock(quit_mu_);
  }
  quit_cv_.notify_all();
  if (auto c = conn_.load()) c->Close(/*release_port=*/true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  {
    // The indexes are emptied under the same lock as peers_, so no reader holding it sees an index
    // without its entries. The block ends before the joins below, because the timer task takes
    // this lock too and could otherwise never finish.
    std::unique_lock lock(peers_mu_);
    for (auto& [key, e] : peers_) {
      if (auto s = e->wg_sock.load()) s->Close();
    }
    peers_.clear();
    registered_by_addr_.clear();
    registered_by_ip_.clear();
    session_idx_.clear();
    session_idx_at_.clear();
  }
  // A proxy that never started has no tasks to wait for.
  data_->Stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  roam_jobs_.Stop();
}

std::optional<WireAddr> Proxy::Addr() const {
  auto c = conn_.load();
  if (!c) return std::nullopt;
  return c->local();
}

// On a bad port the old address stays in use.
Status Proxy::UpdateWGAddr(int port) {
  auto wg = WireAddr::Resolve(fmt::format("{}:{}", kLoopbackHost, port));
  if (!wg || port < 0 || port > 65535) return Failf("resolve udp {}:{}: invalid port", kLoopbackHost, port);
  wg_addr_.store(wg->bits(), std::memory_order_release);
  return {};
}

// The check is built completely and then swapped in as one pointer; without a key the pointer is
// null.
void Proxy::SetWGPublicKey(std::optional<WGPublicKey> key) {
  mac1_.store(key ? std::make_shared<const Mac1Check>(*key) : nullptr);
}

void Proxy::logRWErr(const Error& err, std::string_view line) const {
  // Closing the sockets in Stop makes such errors expected, so they go to the trace log only.
  if (IsClosedConnection(err)) {
    config_.log_trace.Line(line);
  } else {
    config_.log.Line(line);
  }
}

Result<std::shared_ptr<UdpSocket>> BindDataSocket(WireAddr addr, int buffer_bytes) {
  auto sock = UdpSocket::Bind(addr);
  // Smaller buffers only cost datagrams under load: a failure is no reason
  // to refuse the socket.
  if (sock) (void)(*sock)->GrowBuffers(buffer_bytes);
  return sock;
}

Result<int> Proxy::getUDPRecvBuf(const UdpSocket* sock) {
  if (sock == nullptr) return Fail(ErrnoError(EINVAL));
  return sock->RecvBuffer();
}

// Raises the receive buffer in steps as the peer count n grows: 120 peers select the 50 tier with
// 262144 bytes, 200 select 524288. A tier is applied once, and a falling count does not lower it.
void Proxy::scaleRecvBuffer(size_t n) {
  int tier = 0;
  int bytes = 0;
  if (n >= 500) {
    tier = 500, bytes = 2097152;
  } else if (n >= 200) {
    tier = 200, bytes = 524288;
  } else if (n >= 50) {
    tier = 50, bytes = 262144;
  } else {
    return;
  }
  if (tier <= recv_buf_tier_) return;
  recv_buf_tier_ = tier;
  auto c = conn_.load();
  if (!c) return;
  // The data-path buffer set at bind time may already be larger; a tier
  // never shrinks it.
  if (auto cur = c->RecvBuffer(); !cur || *cur / 2 < bytes) (void)c->SetRecvBuffer(bytes);
  if (auto size = getUDPRecvBuf(c.get())) config_.log("UDP receive buffer: {}KB (peers={})", *size / 1024, n);
}

// True when the proxy is stopping, false when d passed. The predicate also covers a quit set
// before the wait began and spurious wake-ups.
bool Proxy::waitQuit(Duration d) {
  std::unique_lock lock(quit_mu_);
  return quit_cv_.wait_for(lock, d, [this] { return quit_.load(); });
}

// The text is built while the lock is held, as the entry's guid is guarded by peers_mu_.
GUIDText Proxy::entryGUID(const PeerConn& e) const {
  std::shared_lock lock(peers_mu_);
  return GUIDText(e.guid);
}

// Sleeps until the nearer of two deadlines and runs whatever is due, possibly both in one pass.
// The loop ends through waitQuit, not through the stop token.
void Proxy::timerTask(std::stop_token) {
  using Steady = std::chrono::steady_clock;
  // Drawn anew after each round, so the disguise packets do not follow a fixed rhythm.
  auto initials_gap = [] { return Duration(120s) + std::chrono::seconds(FastUniform(120)); };
  auto next_reap = Steady::now() + Duration(60s);
  auto next_initials = Steady::now() + initials_gap();
  for (;;) {
    auto due = std::min(next_reap, next_initials);
    // A deadline that passed during slow work gives a negative difference; it is raised to zero so
    // the job runs at once.
    if (waitQuit(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(due - Steady::now())))) return;
    auto now = Steady::now();
    if (now >= next_reap) {
      ReapOnce();
      // Counted from now, not from the missed deadline, so a delay is not followed by a burst of
      // catch-up runs.
      next_reap = now + Duration(60s);
    }
    if (now >= next_initials) {
      SendPeriodicInitials();
      next_initials = now + initials_gap();
    }
  }
}

// Sends one Initial to each cloaked peer with a valid remote address that passes the WireGuard
// check. The shared lock is held during the sends, while logging waits until it is released.
void Proxy::SendPeriodicInitials() {
  auto c = conn_.load();
  std::vector<std::string> names;
  {
    std::shared_lock lock(peers_mu_);
    for (auto& [key, e] : peers_) {
      WireAddr to = e->remote();
      if (!to.valid() || !e->cloaked.load()) continue;
      // Disguise packets go only to peers that are known to speak WireGuard.
      if (!e->registered && !e->carried_wg.load()) continue;
      if (!c) continue;
      InitialBuffer buf = InitialScratch();
      ConnectionID rcid = e->RemoteCID();
      makeQUICInitialWithGUID(buf, probe_guid_, e->guid, &rcid, &e->local_cid);
      // Only successful sends are named in the log; a failed one is simply left for the next
      // round.
      if (c->SendTo(buf, to)) names.push_back(e->name);
    }
  }
  if (!names.empty()) {
    config_.log_debug("Proxy: periodic QUIC Initial to {} peers: [{}]", names.size(), fmt::join(names, " "));
  }
}

// Removes idle unregistered entries, then stale session indexes, then old reply stamps. Registered
// entries do not expire here, however long they are idle.
void Proxy::ReapOnce() {
  int64_t now = NowUnixNanos();
  {
    std::unique_lock lock(peers_mu_);
    // Collected first and removed afterwards, so peers_ is not modified while the loop walks it.
    std::vector<std::shared_ptr<PeerConn>> expired;
    for (auto& [key, e] : peers_) {
      if (!e->registered && e->idle(now) > kAutoEntryIdle) expired.push_back(e);
    }
    for (auto& e : expired) {
      removeEntryLocked(e);
      config_.log_debug("NAT: expired {}", e->map_key);
    }
    for (auto it = session_idx_.begin(); it != session_idx_.end();) {
      // An index is kept only if the entry's present remote address still leads to that same entry
      // and its stamp is at most 10 min old. An entry that was removed or replaced at that address
      // fails the first test, and a missing stamp fails the second.
      auto holder = peers_.find(it->second->remote().bits());
      bool current = holder != peers_.end() && holder->second == it->second;
      auto at = session_idx_at_.find(it->first);
      bool fresh = at != session_idx_at_.end() && now - at->second <= kSessionIndexTTL;
      if (current && fresh) {
        ++it;
      } else {
        // The stamp goes first, because its key is read through it, which the next line's erase
        // invalidates.
        session_idx_at_.erase(it->first);
        it = session_idx_.erase(it);
      }
    }
  }
  // Taken only after peers_mu_ has been released, so the two locks are not nested here.
  std::lock_guard lock(quic_init_mu_);
  std::erase_if(quic_init_last_, [now](const auto& kv) { return now - kv.second >= kReplyStampTTL; });
}

// Copies each entry, so callers can work on the list without the lock. The atomics are loaded one
// after another, so fields of one snapshot may come from slightly different moments.
std::vector<EntrySnapshot> Proxy::Entries() const {
  std::shared_lock lock(peers_mu_);
  std::vector<EntrySnapshot> out;
  out.reserve(peers_.size());
  for (auto& [key, e] : peers_) {
    // A stall_since of 0 becomes the zero Time, which ShouldRePort reads as no stall.
    out.push_back(EntrySnapshot{e->map_key, e->registered, e->guid, e->name, e->cloaked.load(), e->static_endpoint,
                                e->LoopPort(), e->remote(), e->observed(), e->observed_at.load(), e->last_seen.load(),
                                HandshakeStallInfo{e->inits_since_in.load(),
                                                   e->stall_since.load() ? Time::FromUnixNanos(e->stall_since.load())
                                                                         : Time()}});
  }
  return out;
}

std::optional<EntrySnapshot> Proxy::Entry(std::string_view key) const {
  // Takes a full snapshot and searches it in order, so the cost grows with the number of entries.
  for (auto& s : Entries()) {
    if (s.key == key) return s;
  }
  return std::nullopt;
}

size_t Proxy::EntryCount() const {
  std::shared_lock lock(peers_mu_);
  return peers_.size();
}

}  // namespace palvenor::connproxy
