// The data task's loop, and the send path: WireGuard's packets for a peer,
// read from the entry's loopback socket and sent from the public socket,
// cloaked or plain.
#include "pkg/connproxy/data_task.h"

#include <sys/epoll.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "intern/common/clock.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/quic_frame.h"
#include "intern/common/thread_name.h"

namespace palvenor::connproxy {
namespace {

// Tags of the epoll entries that are no entry's reader (a reader's tag is
// its address, which is never one of these).
constexpr uint64_t kOwnWakeTag = 0;
constexpr uint64_t kProxyWakeTag = 1;
constexpr uint64_t kPublicTag = 2;

}  // namespace

// The sender index of a handshake initiation or response, 0 otherwise.
uint32_t wgKernelIndex(std::span<const uint8_t> p) {
  // The length check covers the index in bytes 4 to 7, so a truncated handshake yields 0 instead
  // of a read past its end.
  if (p.size() < 8 || (p[0] != kWGHandshakeInitiation && p[0] != kWGHandshakeResponse) || p[1] != 0 || p[2] != 0 ||
      p[3] != 0) {
    return 0;
  }
  // The index is little-endian: bytes 01 E7 E7 05 give 0x05E7E701. An index that is itself zero
  // looks the same as no index to the caller.
  return uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
}

DataTask::DataTask(Proxy& proxy)
    : proxy_(proxy), slots_(kBatch * kSlotSize), initials_(kBatch) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kOwnWakeTag;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // The receive headers are wired to their slots once and reused for every batch. Each buffer
  // holds 65536 bytes, more than the largest UDP payload, so a read is not truncated.
  for (int i = 0; i < kBatch; ++i) {
    riov_[i] = {slots_.data() + i * kSlotSize + kShortHeaderSize, kSlotSize - kShortHeaderSize};
    rmsgs_[i].msg_hdr.msg_iov = &riov_[i];
    rmsgs_[i].msg_hdr.msg_iovlen = 1;
    rmsgs_[i].msg_hdr.msg_name = &rsrc_[i];
  }
}

DataTask::~DataTask() {
  // The thread must be joined before the descriptors are closed, since Run waits on both until it
  // returns.
  Stop();
  ::close(epfd_);
  ::close(wake_fd_);
}

void DataTask::Start(int wake_fd) {
  if (thread_.joinable()) return;
  proxy_wake_fd_ = wake_fd;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kProxyWakeTag;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, proxy_wake_fd_, &ev);
  thread_ = std::jthread([this] {
    SetThreadName("proxy-data");
    Run();
  });
}

void DataTask::WatchPublic() {
  auto c = proxy_.conn_.load();
  // The same socket again means nothing to do. Otherwise the old one leaves the epoll set before
  // public_ is overwritten, because UnwatchPublic needs its descriptor.
  if (c == public_) return;
  UnwatchPublic();
  public_ = std::move(c);
  if (!public_ || public_->closed()) return;
  // A peer's run of datagrams sent as one segmented send then arrives as
  // one read instead of being cut up in the kernel on the way in.
  (void)public_->EnableCoalescedReads();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kPublicTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, public_->fd(), &ev) == 0) {
    public_watched_ = true;
  } else {
    proxy_.config().log("Error: watch public socket: {}", ErrnoError(errno));
  }
}

void DataTask::UnwatchPublic() {
  // A socket closed with its port released is already out of the set (its
  // descriptor now names another file); the call then fails harmlessly.
  if (public_watched_) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, public_->fd(), nullptr);
  public_watched_ = false;
}

void DataTask::Stop() {
  // The write only wakes epoll_wait. Run leaves its loop because proxy_.stopping() is true, so
  // without that flag the join below would keep waiting.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  // Run drops its readers on the way out. What is left here was added after that, or the thread
  // was never started.
  for (auto& [ptr, r] : readers_) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, r->sock->fd(), nullptr);
    r->sock->Close();
  }
  readers_.clear();
}

size_t DataTask::ReaderCount() {
  std::lock_guard lock(mu_);
  return readers_.size();
}

void DataTask::Add(std::shared_ptr<PeerConn> e, std::shared_ptr<UdpSocket> sock) {
  auto r = std::make_unique<Reader>(Reader{std::move(e), std::move(sock)});
  Reader* raw = r.get();
  proxy_.config().log_trace("peerReader: {} started (lo:{})", raw->entry->remote().String(), raw->sock->port());
  // The lock is held across both registrations. The thread can see an event for raw before it is
  // in readers_; if that read fails, Drop blocks here until the emplace is done and then finds the
  // reader.
  std::lock_guard lock(mu_);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = raw;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, raw->sock->fd(), &ev) != 0) {
    proxy_.config().log_debug("peerReader: {} exited: {}", raw->entry->remote().String(), ErrnoError(errno));
    return;
  }
  readers_.emplace(raw, std::move(r));
}

void DataTask::Drop(Reader* r, bool shutdown, const Error& err) {
  // Declared outside the locked scope so that the reader, and perhaps the last reference to its
  // entry and socket, is released after mu_ is unlocked.
  std::unique_ptr<Reader> owned;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(r);
    if (it == readers_.end()) return;
    owned = std::move(it->second);
    readers_.erase(it);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, owned->sock->fd(), nullptr);
  }
  if (shutdown) {
    proxy_.config().log_debug("peerReader: {} stopped (shutdown)", owned->entry->remote().String());
  } else {
    proxy_.config().log_debug("peerReader: {} exited: {}", owned->entry->remote().String(), err);
  }
}

void DataTask::Run() {
  auto inbound = proxy_.newInboundReader();
  WatchPublic();
  std::array<epoll_event, 64> evs{};
  while (!proxy_.stopping()) {
    // There is no timeout: a stop or a replaced public socket is noticed through the two eventfds.
    int n = ::epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n && !proxy_.stopping(); ++i) {
      const uint64_t tag = evs[i].data.u64;
      if (tag == kOwnWakeTag || tag == kProxyWakeTag) {
        // Reading resets the eventfd counter. Left unread, it would stay ready and the
        // level-triggered loop would spin.
        uint64_t v;
        [[maybe_unused]] ssize_t rd = ::read(tag == kOwnWakeTag ? wake_fd_ : proxy_wake_fd_, &v, sizeof v);
        if (tag == kProxyWakeTag) WatchPublic();
        continue;
      }
      // A wake handled earlier in this same batch of events may have replaced the public socket
      // with none or a closed one. public_watched_ is then false, which keeps the stale event from
      // dereferencing a null public_.
      if (tag == kPublicTag) {
        // A closed public socket stays readable: it leaves the set until
        // the next rebind or re-port puts another in place.
        if (public_watched_ && proxy_.serviceInbound(*inbound, *public_) && public_->closed()) UnwatchPublic();
        continue;
      }
      auto* r = static_cast<Reader*>(evs[i].data.ptr);
      // Dropping r here leaves no dangling tag in evs, as epoll reports a descriptor once per
      // call.
      if (auto err = Service(*r)) Drop(r, proxy_.stopping(), *err);
    }
  }
  UnwatchPublic();
  public_.reset();
  proxy_.done_.store(true);
  // Readers still present end with the proxy.
  std::vector<Reader*> left;
  {
    std::lock_guard lock(mu_);
    // The pointers are copied first because Drop takes mu_ itself and erases from readers_, which
    // would deadlock or break the iteration.
    for (auto& [ptr, r] : readers_) left.push_back(ptr);
  }
  for (Reader* r : left) Drop(r, true, ClosedConnectionError());
}

std::optional<Error> DataTask::Service(Reader& r) {
  PeerConn& e = *r.entry;
  if (r.sock->closed()) return ClosedConnectionError();
  // The kernel overwrites msg_namelen with the length of each sender's address, so it is restored
  // before every batch.
  for (auto& m : rmsgs_) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
  auto got = r.sock->RecvBatch(rmsgs_);
  if (!got) return got.error();
  int n = *got;
  if (n == 0) return std::nullopt;

  const Config& cfg = proxy_.config();
  const bool tracing = cfg.log_trace.enabled();
  auto conn = proxy_.conn_.load();
  // The clock is read at most once per batch, and only when a packet needs it; 0 means not read
  // yet.
  int64_t now = 0;
  // Counts the packets kept, apart from the receive index i. If packet 1 of 0, 1, 2 is skipped,
  // packets 0 and 2 take send positions 0 and 1, so the send arrays have no gaps.
  int out = 0;
  const uint16_t wg_port = proxy_.WGAddr().port();
  for (int i = 0; i < n; ++i) {
    size_t len = rmsgs_[i].msg_len;
    rmsgs_[i].msg_len = 0;
    if (rmsgs_[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) continue;
    WireAddr src = WireAddr::FromSockaddr(rsrc_[i]);
    if (src.port() != wg_port || (src.ip() >> 24) != 127) {
      if (now == 0) now = NowUnixNanos();
      proxy_.foreignLoopbackDatagram(r.sock->port(), src, now);
      continue;
    }
    if (len < 4) continue;
    uint8_t* slot = slots_.data() + i * kSlotSize;
    std::span<uint8_t> pkt(slot + kShortHeaderSize, len);
    uint8_t t = pkt[0];
    if (t == kWGHandshakeInitiation || t == kWGHandshakeResponse) {
      if (uint32_t idx = wgKernelIndex(pkt); idx != 0) proxy_.learnSessionIndex(idx, r.entry);
      if (t == kWGHandshakeInitiation) {
        if (now == 0) now = NowUnixNanos();
        e.noteInit(now);
      }
    }
    WireAddr dest = e.destination();
    std::span<const uint8_t> frame;
    const bool cloaked = e.cloaked.load(std::memory_order_relaxed);
    if (cloaked) {
      // Wrap gets the whole rest of the slot, not just len bytes, because cloaking may append
      // padding.
      std::span<uint8_t> room(slot + kShortHeaderSize, kSlotSize - kShortHeaderSize);
      auto w = cfg.transform->Wrap(room, len);
      if (!w) {
        cfg.log("Error: wrap for {}: {}", dest.String(), w.error());
        continue;
      }
      ConnectionID rcid = e.RemoteCID();
      // Handshake messages and cookie replies (types 1 to 3) travel in a full Initial, built in a
      // buffer of its own. It is indexed by out, as earlier frames of the batch must stay intact
      // until Send.
      if (t >= kWGHandshakeInitiation && t <= kWGCookieReply) {
        InitialBuffer ib(initials_[out].data(), kInitialSize);
        GUIDText guid = proxy_.entryGUID(e);
        makeQUICInitialWithWGData(ib, *w, proxy_.probe_guid_, guid.view(), &rcid, &e.local_cid);
        frame = ib;
        if (tracing) cfg.log_trace("-> {} (PWGD Initial, WG type {}, {}B) [NAT]", dest.String(), t, w->size());
      } else {
        // Transport data and keepalives: the short header goes into the
        // room in front of the packet, which is masked in place.
        fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(slot, kShortHeaderSize), &rcid);
        // The header ends where the masked packet begins, so one contiguous span covers both
        // without a copy.
        frame = std::span<const uint8_t>(slot, kShortHeaderSize + w->size());
      }
    } else {
      frame = pkt;
    }
    sdest_[out] = dest.ToSockaddr();
    siov_[out] = {const_cast<uint8_t*>(frame.data()), frame.size()};
    smsgs_[out] = {};
    smsgs_[out].msg_hdr.msg_name = &sdest_[out];
    smsgs_[out].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    smsgs_[out].msg_hdr.msg_iov = &siov_[out];
    smsgs_[out].msg_hdr.msg_iovlen = 1;
    stype_[out] = t;
    scloaked_[out] = cloaked;
    ++out;
  }

  // conn is the reference taken at the start of the batch; it keeps the socket alive through the
  // send even if the proxy replaces it meanwhile.
  if (out > 0) Send(conn.get(), out);
  return std::nullopt;
}

void DataTask::Send(UdpSocket* conn, int out) {
  if (!gso_) {
    SendEach(conn, 0, out);
    return;
  }
  segmented_.Group(std::span<const mmsghdr>(smsgs_.data(), static_cast<size_t>(out)));
  // The callbacks receive positions in the send arrays. Once this returns false, gso_ stays false
  // and later batches go straight to SendEach.
  gso_ = segmented_.Send(
      conn, [this](int first, int last) { TraceSent(first, last); },
      [this, conn](int first, int last) { SendEach(conn, first, last); },
      [this](int index, const Error& e) { LogSendError(e, index); });
}

void DataTask::SendEach(UdpSocket* conn, int from, int to) {
  int sent = from;
  // A batch send may stop early. With packets 0 to 4 and a result of 2, packets 0 and 1 are traced
  // and the next call starts at 2; if that fails, 2 is logged and skipped, and 3 is tried.
  while (sent < to) {
    Result<int> res = conn ? conn->SendBatch(std::span<mmsghdr>(smsgs_.data() + sent, to - sent))
                           : Result<int>(Fail(ClosedConnectionError()));
    int ok = res ? *res : 0;
    TraceSent(sent, sent + ok);
    sent += ok;
    // A result of zero without an error is logged as EIO. Skipping a packet in both cases
    // guarantees progress, so the loop ends even when every send fails or conn is null.
    if (!res || ok == 0) {
      // The message at `sent` failed: log it and go on with the rest.
      LogSendError(res ? ErrnoError(EIO) : res.error(), sent);
      ++sent;
    }
  }
}

void DataTask::TraceSent(int from, int to) {
  const Config& cfg = proxy_.config();
  if (!cfg.log_trace.enabled()) return;
  for (int k = from; k < to; ++k) {
    uint8_t t = stype_[k];
    // Service already traced these when it built their Initial.
    if (t >= kWGHandshakeInitiation && t <= kWGCookieReply && scloaked_[k]) continue;
    auto dest = WireAddr::FromSockaddr(sdest_[k]).String();
    if (scloaked_[k]) {
      cfg.log_trace("-> {} ({} bytes, type {}) [NAT/cloaked]", dest, siov_[k].iov_len, t);
    } else {
      cfg.log_trace("-> {} ({} bytes, type {}) [NAT/plain]", dest, siov_[k].iov_len, t);
    }
  }
}

void DataTask::LogSendError(const Error& err, int k) {
  const Config& cfg = proxy_.config();
  // The text is formatted only when one of these logs is on, so a run of failing sends stays cheap
  // otherwise.
  if (cfg.log.enabled() || cfg.log_trace.enabled()) {
    proxy_.logRWErr(err, fmt::format("Error: write to {}: {}", WireAddr::FromSockaddr(sdest_[k]).String(), err));
  }
}

}  // namespace palvenor::connproxy
