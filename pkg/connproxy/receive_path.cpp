// The receive path: every datagram that reaches the public socket, matched to
// an entry by its source and written to WireGuard from that entry's loopback
// socket, handed to the probe code, or answered with a QUIC-like Initial. The
// data task (data_task.h) calls serviceInbound whenever the public socket has
// datagrams queued.
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "intern/common/clock.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/slot_buffer.h"

namespace palvenor::connproxy {
namespace {

constexpr int64_t kReplyInterval = 3'000'000'000;  // one Initial reply per source per 3 s
constexpr size_t kRecvSize = 65536;

// A WireGuard message of a well-formed length: the test for datagrams that
// may make an automatic entry (WireGuard itself then authenticates them).
bool IsWireGuardMessage(std::span<const uint8_t> p) {
  if (!IsPlainWireGuard(p)) return false;
  switch (p[0]) {
    case kWGHandshakeInitiation: return p.size() == kWGInitiationSize;
    case kWGHandshakeResponse: return p.size() == kWGResponseSize;
    case kWGCookieReply: return p.size() == kWGCookieReplySize;
    default: return p.size() >= kWGKeepaliveSize && (p.size() - kWGKeepaliveSize) % kWGPaddingMultiple == 0;
  }
}

// The receiver index of a WireGuard response, cookie reply or transport
// message; 0 for anything else (initiations carry none).
uint32_t wgReceiverIndex(std::span<const uint8_t> p, size_t full_len) {
  auto le32 = [&](size_t at) {
    return uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 | uint32_t{p[at + 3]} << 24;
  };
  if (p.size() < 12 || p[1] != 0 || p[2] != 0 || p[3] != 0) return 0;
  if (p[0] == kWGHandshakeResponse && full_len >= 12) return le32(8);
  if ((p[0] == kWGCookieReply || p[0] == kWGTransportData) && full_len >= 8) return le32(4);
  return 0;
}

}  // namespace

bool Proxy::mayOpenEntry(std::span<const uint8_t> p) const {
  if (!IsWireGuardMessage(p)) return false;
  if (p[0] != kWGHandshakeInitiation && p[0] != kWGHandshakeResponse) return true;
  auto check = mac1_.load();
  return !check || check->Valid(p);
}

// Writes towards WireGuard, grouped into one sendmmsg per run of datagrams
// for the same loopback socket, in arrival order (runs of one size as
// segmented sends).
struct Proxy::InboundBatch {
  static constexpr int kMax = 32;
  enum class FailMode : uint8_t { kIgnore, kLogRW, kLogInfo };
  struct Pending {
    std::shared_ptr<PeerConn> entry;
    FailMode fail = FailMode::kIgnore;
    bool note_inbound = false;
    const char* trace_tag = nullptr;  // trace line after a successful write
    WireAddr from;
  };

  explicit InboundBatch(Proxy& p) : proxy(p) {}

  void Add(const std::shared_ptr<PeerConn>& e, std::span<const uint8_t> data, FailMode fail, bool note,
           const char* trace_tag, WireAddr from) {
    // A run of datagrams for one entry (a peer's coalesced read) keeps the
    // socket loaded for its first datagram: one load per run, not per
    // datagram.
    if (n == kMax) Flush();
    if (n == 0 || meta[n - 1].entry != e) {
      auto s = e->wg_sock.load();
      if (n > 0 && s != sock) Flush();
      if (n == 0) sock = std::move(s);
    }
    iov[n] = {const_cast<uint8_t*>(data.data()), data.size()};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    meta[n] = Pending{e, fail, note, trace_tag, from};
    ++n;
  }

  void Flush() {
    if (n == 0) return;
    sockaddr_in wg = WireAddr::FromBits(proxy.wg_addr_.load(std::memory_order_acquire)).ToSockaddr();
    for (int i = 0; i < n; ++i) {
      msgs[i].msg_hdr.msg_name = &wg;
      msgs[i].msg_hdr.msg_namelen = sizeof wg;
    }
    if (gso) {
      // Runs of datagrams of one size (the last may be shorter) go to
      // WireGuard as one segmented send; the kernel hands them over one by
      // one, or coalesced to a socket that asked for that.
      segmented.Group(std::span<const mmsghdr>(msgs.data(), static_cast<size_t>(n)));
      gso = segmented.Send(
          sock.get(),
          [this](int first, int last) {
            for (int i = first; i < last; ++i) Succeeded(i);
          },
          [this](int first, int last) { SendEach(first, last); },
          [this](int index, const Error& e) { Failed(index, e); });
    } else {
      SendEach(0, n);
    }
    for (int i = 0; i < n; ++i) meta[i].entry.reset();
    sock.reset();
    n = 0;
  }

  void SendEach(int from, int to) {
    int done = from;
    while (done < to) {
      Result<int> res = sock ? sock->SendBatch(std::span<mmsghdr>(msgs.data() + done, to - done))
                             : Result<int>(Fail(ClosedConnectionError()));
      int ok = res ? *res : 0;
      for (int k = done; k < done + ok; ++k) Succeeded(k);
      done += ok;
      if (!res || ok == 0) {
        Failed(done, res ? ErrnoError(EIO) : res.error());
        ++done;
      }
    }
  }

  void Succeeded(int k) {
    Pending& m = meta[k];
    std::span<const uint8_t> p(static_cast<const uint8_t*>(iov[k].iov_base), iov[k].iov_len);
    if (m.note_inbound) m.entry->noteInboundWG(p, now);
    if (m.trace_tag != nullptr && proxy.config_.log_trace.enabled()) {
      proxy.config_.log_trace("<- {} ({} bytes, type {}) [{}]", m.from.String(), p.size(), p[0], m.trace_tag);
    }
  }

  void Failed(int k, const Error& err) {
    Pending& m = meta[k];
    if (m.fail == FailMode::kIgnore) return;
    if (m.fail == FailMode::kLogInfo) {
      proxy.config_.log("Error: write to WG for {}: {}", m.from.String(), err);
    } else if (proxy.config_.log.enabled() || proxy.config_.log_trace.enabled()) {
      proxy.logRWErr(err, fmt::format("Error: write to WG for {}: {}", m.from.String(), err));
    }
    proxy.recoverZombiePeer(m.entry, err);
  }

  Proxy& proxy;
  int64_t now = 0;
  int n = 0;
  std::shared_ptr<UdpSocket> sock;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  std::array<Pending, kMax> meta{};
  // Segmented sends: one message per run.
  bool gso = true;
  SegmentedSend<kMax> segmented;
};

// The receive side's buffers, owned by the data task.
struct Proxy::InboundReader {
  static constexpr int kBatch = InboundBatch::kMax;
  explicit InboundReader(Proxy& p) : bufs(kBatch * kRecvSize), out(p) {}
  SlotBuffer bufs;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<CoalescedControl, kBatch> control{};
  InboundBatch out;
};

void Proxy::InboundReaderFree::operator()(InboundReader* r) const { delete r; }

std::unique_ptr<Proxy::InboundReader, Proxy::InboundReaderFree> Proxy::newInboundReader() {
  return std::unique_ptr<InboundReader, InboundReaderFree>(new InboundReader(*this));
}

std::optional<Error> Proxy::serviceInbound(InboundReader& r, UdpSocket& c) {
  constexpr int kBatch = InboundReader::kBatch;
  for (int i = 0; i < kBatch; ++i) {
    r.iov[i] = {r.bufs.data() + i * kRecvSize, kRecvSize};
    r.msgs[i].msg_hdr = {};
    r.msgs[i].msg_hdr.msg_name = &r.from[i];
    r.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    r.msgs[i].msg_hdr.msg_iov = &r.iov[i];
    r.msgs[i].msg_hdr.msg_iovlen = 1;
    r.msgs[i].msg_hdr.msg_control = r.control[i].data();
    r.msgs[i].msg_hdr.msg_controllen = r.control[i].size();
    r.msgs[i].msg_len = 0;
  }
  auto got = c.RecvBatch(r.msgs);
  if (!got) {
    if (!quit_.load() && (config_.log.enabled() || config_.log_trace.enabled())) {
      logRWErr(got.error(), fmt::format("Error: read: {}", got.error()));
    }
    return got.error();
  }
  if (*got == 0) return std::nullopt;
  int64_t now = NowUnixNanos();
  r.out.now = now;
  for (int i = 0; i < *got; ++i) {
    std::span<uint8_t> d(r.bufs.data() + i * kRecvSize, r.msgs[i].msg_len);
    WireAddr src = WireAddr::FromSockaddr(r.from[i]);
    const size_t seg = CoalescedSegmentSize(r.msgs[i].msg_hdr);
    if (seg == 0 || seg >= d.size()) {
      handleDatagram(r.out, d, src, now);
      continue;
    }
    // A coalesced read: the sender's datagrams back to back, each handled
    // as if it had come on its own.
    for (size_t at = 0; at < d.size(); at += seg) {
      handleDatagram(r.out, d.subspan(at, std::min(seg, d.size() - at)), src, now);
    }
  }
  r.out.Flush();
  return std::nullopt;
}

void Proxy::handleDatagram(InboundBatch& out, std::span<uint8_t> d, WireAddr src, int64_t now) {
  if (d.size() < 4) return;
  if (auto e = lookupPeer(src, d, now)) {
    handlePeerResponse(out, d, e, now);
  } else {
    handleHubRemote(out, d, src, now);
  }
}

std::shared_ptr<PeerConn> Proxy::lookupPeer(WireAddr src, std::span<const uint8_t> d, int64_t now) {
  {
    std::shared_lock lock(peers_mu_);
    if (auto it = registered_by_addr_.find(src.bits()); it != registered_by_addr_.end()) {
      auto r = it->second;
      GUIDText g = extractGUIDFromPacket(d);
      if (!g.empty() && g.view() != r->guid) {
        std::string entry_guid = r->guid;
        lock.unlock();
        config_.log_debug("NAT: identity mismatch at {}: pkt guid={}, entry guid={}", src.String(), g.view(),
                          entry_guid);
        return nullptr;
      }
      r->setObserved(src, now);
      return r;
    }
    // An automatic entry at the source: its datagrams are not a roam.
    if (peers_.contains(src.bits())) return nullptr;
    if (!config_.is_hub && registered_by_ip_.find(src.ip()) == registered_by_ip_.end()) return nullptr;
    if (session_idx_.empty()) return nullptr;
  }

  // A registered peer at a new address. It moves only when the datagram
  // carries a WireGuard receiver index of one of its own sessions; anything
  // else takes the automatic-entry path, where WireGuard authenticates it.
  // The index sits behind the masked first four bytes, so a copy of the
  // first 16 bytes is enough to read it from a cloaked frame.
  uint32_t idx = 0;
  if (IsPlainWireGuard(d)) {
    idx = wgReceiverIndex(d, d.size());
  } else if (IsShortHeaderFrame(d) && !(d.size() >= kFramedProbeSize && d[kShortHeaderSize] == 0)) {
    std::array<uint8_t, 16> head{};
    size_t len = std::min(head.size(), d.size() - kShortHeaderSize);
    std::memcpy(head.data(), d.data() + kShortHeaderSize, len);
    auto u = config_.transform->Unwrap(std::span<uint8_t>(head.data(), len));
    if (u) idx = wgReceiverIndex(*u, d.size() - kShortHeaderSize);
  }
  if (idx == 0) return nullptr;

  // The candidate is chosen under the read lock; only a real roam takes the
  // write lock, which then checks everything again.
  auto candidate = [&]() -> std::shared_ptr<PeerConn> {
    auto s = session_idx_.find(idx);
    if (s == session_idx_.end()) return nullptr;
    const auto& e = s->second;
    auto cur = peers_.find(e->remote().bits());
    if (cur == peers_.end() || cur->second != e || !e->registered) return nullptr;
    if (!config_.is_hub && e->remote().ip() != src.ip()) return nullptr;
    return e;
  };
  {
    std::shared_lock lock(peers_mu_);
    if (!candidate()) return nullptr;
  }
  std::unique_lock lock(peers_mu_);
  if (auto it = registered_by_addr_.find(src.bits()); it != registered_by_addr_.end()) return it->second;
  if (peers_.contains(src.bits())) return nullptr;
  auto e = candidate();
  if (!e) return nullptr;
  return roamPeerLocked(e, src, now);
}

std::optional<ProbePacket> Proxy::handleProbe(std::span<const uint8_t> block, WireAddr from, bool in_initial) {
  if (!probe_handler_) return std::nullopt;
  return probe_handler_->HandleProbe(block, from, in_initial);
}

void Proxy::sendInitialReply(WireAddr to, std::span<const uint8_t> frame) {
  if (auto c = conn_.load()) (void)c->SendTo(frame, to);
}

void Proxy::handlePeerResponse(InboundBatch& out, std::span<uint8_t> d, const std::shared_ptr<PeerConn>& e,
                               int64_t now) {
  using FailMode = InboundBatch::FailMode;
  e->touch(now);
  WireAddr a = e->remote();
  if (IsLongHeader(d)) {
    if (!IsAcceptedInitial(d)) return;
    if (!e->has_remote_cid.load(std::memory_order_acquire)) {
      e->remote_cid = InitialSourceCID(d);
      e->has_remote_cid.store(true, std::memory_order_release);
    }
    std::optional<ProbePacket> reply;
    if (probesOn()) {
      if (auto block = InitialProbeBlock(d); !block.empty()) reply = handleProbe(block, a, true);
    }
    if (auto data = InitialWGData(d); !data.empty()) {
      if (auto p = config_.transform->Unwrap(data); p && !p->empty()) {
        out.Add(e, *p, FailMode::kIgnore, false, nullptr, a);
        e->noteInboundWG(*p, now);
        config_.log_debug("<- {} (QUIC Initial + WG data {}B) [NAT]", a.String(), p->size());
      }
    }
    InitialBuffer buf = InitialScratch();
    if (reply) {
      makeQUICInitialWithProbe(buf, *reply);
      sendInitialReply(a, buf);
      config_.log_debug("<- {} (QUIC Initial, probe pong)", a.String());
    } else if (quicInitialAllowed(a, /*unsolicited=*/false, now)) {
      GUIDText guid = entryGUID(*e);
      ConnectionID rcid = e->RemoteCID();
      makeQUICInitialWithGUID(buf, probe_guid_, guid.view(), &rcid, &e->local_cid);
      sendInitialReply(a, buf);
      config_.log_debug("<- {} (QUIC Initial, replied)", a.String());
    } else {
      config_.log_debug("<- {} (QUIC Initial, rate-limited)", a.String());
    }
    return;
  }
  if (probesOn() && d.size() >= kProbeSize && d[0] == 0) {
    handleProbe(d, a, false);
    return;
  }
  std::span<uint8_t> p;
  const char* tag = nullptr;
  if (IsShortHeaderFrame(d)) {
    if (probesOn() && d.size() >= kFramedProbeSize && d[kShortHeaderSize] == 0) {
      handleProbe(d.subspan(kShortHeaderSize), a, false);
      return;
    }
    auto u = config_.transform->Unwrap(d.subspan(kShortHeaderSize));
    if (!u) {
      unwrapFailed(a, u.error(), now);
      return;
    }
    p = *u;
    tag = "NAT/quic";
  } else if (IsPlainWireGuard(d)) {
    p = d;
    tag = "NAT/plain";
  } else {
    auto u = config_.transform->Unwrap(d);
    if (!u) {
      unwrapFailed(a, u.error(), now);
      return;
    }
    p = *u;
    tag = "NAT/unwrapped";
  }
  if (p.empty()) return;
  if (config_.log_trace.enabled()) config_.log_trace("<- {} ({} bytes, type {}) [{}]", a.String(), p.size(), p[0], tag);
  out.Add(e, p, FailMode::kLogRW, /*note=*/true, nullptr, a);
}

void Proxy::handleHubRemote(InboundBatch& out, std::span<uint8_t> d, WireAddr s, int64_t now) {
  using FailMode = InboundBatch::FailMode;
  if (IsLongHeader(d)) {
    if (!IsAcceptedInitial(d)) return;
    std::optional<ProbePacket> reply;
    if (probesOn()) {
      if (auto block = InitialProbeBlock(d); !block.empty()) reply = handleProbe(block, s, true);
    }
    // Only WireGuard data that parses as such may make an automatic entry.
    std::span<uint8_t> p;
    if (auto data = InitialWGData(d); !data.empty()) {
      if (auto u = config_.transform->Unwrap(data); u && mayOpenEntry(*u)) p = *u;
    }
    auto e = getOrCreatePeer(s, now, !p.empty());
    if (e && !e->has_remote_cid.load(std::memory_order_acquire)) {
      e->remote_cid = InitialSourceCID(d);
      e->has_remote_cid.store(true, std::memory_order_release);
    }
    if (e && !p.empty()) {
      e->carried_wg.store(true, std::memory_order_relaxed);
      out.Add(e, p, FailMode::kIgnore, false, nullptr, s);
      config_.log_debug("<- {} (QUIC Initial + WG data {}B) [NAT]", s.String(), p.size());
    }
    InitialBuffer buf = InitialScratch();
    if (reply) {
      makeQUICInitialWithProbe(buf, *reply);
      sendInitialReply(s, buf);
      config_.log_debug("<- {} (QUIC Initial, probe pong) [NAT]", s.String());
    } else if (quicInitialAllowed(s, /*unsolicited=*/true, now)) {
      if (e) {
        ConnectionID rcid = e->RemoteCID();
        makeQUICInitialWithGUID(buf, probe_guid_, "", &rcid, &e->local_cid);
      } else {
        makeQUICInitialWithGUID(buf, probe_guid_, "", nullptr, nullptr);
      }
      sendInitialReply(s, buf);
      config_.log_debug("<- {} (QUIC Initial, replied) [NAT]", s.String());
    } else {
      config_.log_debug("<- {} (QUIC Initial, rate-limited) [NAT]", s.String());
    }
    return;
  }
  const bool short_header = IsShortHeaderFrame(d);
  if (probesOn()) {
    if (d.size() >= kProbeSize && d[0] == 0) {
      handleProbe(d, s, false);
      return;
    }
    if (short_header && d.size() >= kFramedProbeSize && d[kShortHeaderSize] == 0) {
      handleProbe(d.subspan(kShortHeaderSize), s, false);
      return;
    }
  }
  if (!short_header && IsPlainWireGuard(d)) {
    const bool valid = IsWireGuardMessage(d);
    auto e = getOrCreatePeer(s, now, valid && mayOpenEntry(d));
    if (!e) return;
    if (e->cloaked.load(std::memory_order_relaxed)) {
      e->cloaked.store(false);
      config_.log_debug("NAT: {} auto-detect plain WG, cloaked=false", s.String());
    }
    if (valid) e->carried_wg.store(true, std::memory_order_relaxed);
    out.Add(e, d, FailMode::kLogRW, false, nullptr, s);
    return;
  }
  // Uncloaked in place first, so that only a datagram that parses as
  // WireGuard can make an automatic entry.
  auto u = config_.transform->Unwrap(short_header ? d.subspan(kShortHeaderSize) : d);
  if (!u) {
    unwrapFailed(s, u.error(), now);
    return;
  }
  if (u->empty()) return;
  const bool valid = IsWireGuardMessage(*u);
  auto e = getOrCreatePeer(s, now, valid && mayOpenEntry(*u));
  if (!e) return;
  if (valid) e->carried_wg.store(true, std::memory_order_relaxed);
  out.Add(e, *u, FailMode::kLogInfo, false, "NAT/unwrapped", s);
}

// Anyone can send datagrams that are no disguise form: one line per
// interval, with their number.
void Proxy::unwrapFailed(WireAddr from, const Error& err, int64_t now) {
  if (uint64_t n = unwrap_failed_log_.Take(now)) {
    config_.log("Error: unwrap from {}: {} ({} dropped)", from.String(), err, n);
  }
}

bool Proxy::quicInitialAllowed(WireAddr src, bool unsolicited, int64_t now) {
  std::lock_guard lock(quic_init_mu_);
  auto it = quic_init_last_.find(src.bits());
  if (it != quic_init_last_.end() && now - it->second < kReplyInterval) return false;
  if (it == quic_init_last_.end() && quic_init_last_.size() >= kMaxReplyStamps) {
    // The table is full: drop stale stamps (at most once a second), else
    // refuse new sources until the reaper or a later prune makes room.
    if (now - reply_pruned_at_ >= 1'000'000'000) {
      reply_pruned_at_ = now;
      std::erase_if(quic_init_last_, [now](const auto& kv) { return now - kv.second >= kReplyInterval; });
    }
    if (quic_init_last_.size() >= kMaxReplyStamps) return false;
  }
  if (unsolicited) {
    // One budget for all sources without a registered entry, so that forged
    // sources cannot turn the proxy into a reflector.
    if (reply_tokens_at_ != 0 && now > reply_tokens_at_) {
      reply_tokens_ += static_cast<double>(now - reply_tokens_at_) * kUnsolicitedRepliesPerSecond / 1e9;
      if (reply_tokens_ > kUnsolicitedRepliesPerSecond) reply_tokens_ = kUnsolicitedRepliesPerSecond;
    }
    reply_tokens_at_ = now;
    if (reply_tokens_ < 1) return false;
    reply_tokens_ -= 1;
  }
  quic_init_last_[src.bits()] = now;
  return true;
}

}  // namespace palvenor::connproxy
