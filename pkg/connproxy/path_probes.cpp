#include "pkg/connproxy/path_probes.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/wire_random.h"
#include "intern/common/thread_name.h"

namespace palvenor::connproxy {
namespace {

std::string NonceHex(const ProbeNonce& n) {
  return fmt::format("{:02x}", fmt::join(std::span<const uint8_t>(n.data(), 8), ""));
}

}  // namespace

PathProbes::PathProbes(Proxy& proxy, std::shared_ptr<ProbeResultQueue> results)
    : proxy_(proxy), results_(std::move(results)) {}

PathProbes::~PathProbes() { Stop(); }

void PathProbes::Start() {
  if (!proxy_.probesOn() || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("path-probes");
    task(st);
  });
}

void PathProbes::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(stop_mu_);
    thread_.request_stop();
  }
  stop_cv_.notify_all();
  thread_.join();
}

// Resends unanswered pings 1 s and 2 s after the first, and reaps every 30 s.
// While a ping may still be resent the task looks every 50 ms; otherwise it
// sleeps until the next reap is due or a new ping wakes it, so that an idle
// proxy costs no wake-ups in between.
void PathProbes::task(std::stop_token st) {
  int64_t last_reap = NowUnixNanos();
  bool resending = false;
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(stop_mu_);
      auto wait = std::chrono::milliseconds(50);
      if (!resending) {
        const int64_t until_reap =
            std::clamp<int64_t>(kProbeReapInterval - (NowUnixNanos() - last_reap), 0, kProbeReapInterval);
        wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(until_reap)));
      }
      stop_cv_.wait_for(lock, wait, [&] { return st.stop_requested() || woken_; });
      woken_ = false;
    }
    if (st.stop_requested()) break;
    int64_t now = NowUnixNanos();
    struct Due {
      std::shared_ptr<UdpSocket> sock;
      std::vector<uint8_t> bytes;
      WireAddr addr;
    };
    std::vector<Due> due;
    resending = false;
    {
      std::lock_guard lock(mu_);
      for (auto& [nonce, p] : pending_) {
        if (p.resends_left > 0 && now >= p.next_resend) {
          --p.resends_left;
          p.next_resend = now + kProbeResendInterval;
          due.push_back({p.sock, p.bytes, p.addr});
        }
        resending = resending || p.resends_left > 0;
      }
    }
    for (auto& d : due) {
      if (d.sock) (void)d.sock->SendTo(d.bytes, d.addr);
    }
    if (now - last_reap >= kProbeReapInterval) {
      last_reap = now;
      ReapOnce(now);
    }
  }
}

void PathProbes::ReapOnce(int64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [now](const auto& kv) { return now - kv.second.created > kProbeStateTTL; });
  std::erase_if(received_, [now](const auto& kv) { return now - kv.second.created > kProbeStateTTL; });
  std::erase_if(verifying_, [this](const auto& kv) { return !pending_.contains(kv.second); });
}

size_t PathProbes::PendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t PathProbes::ReceivedCount() {
  std::lock_guard lock(mu_);
  return received_.size();
}

Status PathProbes::SendProbe(std::string_view endpoint, const ProbeNonce& nonce, std::string_view expected_guid) {
  auto addr = WireAddr::Resolve(endpoint);
  if (!addr) return Failf("resolving {}: not a UDP address", endpoint);
  std::string expected(expected_guid);
  if (expected.empty()) expected = proxy_.getReceiverGUID(*addr);
  return sendPing(*addr, nonce, std::move(expected), false);
}

Status PathProbes::sendPing(WireAddr addr, const ProbeNonce& nonce, std::string expected, bool internal) {
  if (!proxy_.probesOn()) return Fail("probes are off (no GUID)");
  const bool cloaked = proxy_.isPeerCloaked(addr.String());
  auto sock = proxy_.peerOutboundConnByAddr(addr);
  if (!sock) return Failf("probe to {}: proxy not started", addr.String());
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, proxy_.probe_guid_, nonce);
  std::vector<uint8_t> bytes;
  const char* form;
  if (cloaked) {
    bytes.resize(kInitialSize);
    makeQUICInitialWithProbe(InitialBuffer(bytes.data(), kInitialSize), ping);
    form = "probe-in-Initial";
  } else {
    RawPing raw = MakeRawPing(ping, proxy_.getReceiverGUID(addr));
    bytes.assign(raw.begin(), raw.end());
    form = "probe-raw";
  }
  int64_t now = NowUnixNanos();
  {
    // Recorded before the first write, so an early pong finds it.
    std::lock_guard lock(mu_);
    if (pending_.size() >= kMaxPendingProbes && !pending_.contains(nonce)) {
      return Failf("probe to {}: too many probes in flight", addr.String());
    }
    pending_[nonce] = Pending{addr, now, std::move(expected), internal, bytes, sock, kProbeResends,
                              now + kProbeResendInterval};
  }
  {
    // The task may be asleep until the next reap: it has a ping to resend.
    std::lock_guard lock(stop_mu_);
    woken_ = true;
  }
  stop_cv_.notify_all();
  if (auto st = sock->SendTo(bytes, addr); !st) {
    // The record stays until reaped, but nothing is resent.
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(nonce); it != pending_.end()) it->second.resends_left = 0;
    return std::unexpected(Wrap(fmt::format("probe to {}", addr.String()), st.error()));
  }
  proxy_.config_.log_trace("-> {} ({} {}B, nonce={})", addr.String(), form, bytes.size(), NonceHex(nonce));
  return {};
}

void PathProbes::sendFramed(const ProbePacket& pkt, WireAddr to) {
  auto sock = proxy_.peerOutboundConnByAddr(to);
  if (!sock) return;
  auto cid = proxy_.peerRemoteCID(to);
  FramedProbe f = MakeFramedProbe(pkt, cid ? &*cid : nullptr);
  (void)sock->SendTo(f, to);
}

void PathProbes::deliver(ProbeResult r) {
  if (!results_) return;
  if (!results_->TryPush(std::move(r))) proxy_.config_.log("Warning: probe result dropped (channel full)");
}

// One budget for answers to sources without a registered entry, so forged
// sources cannot make this node a reflector.
bool PathProbes::replyAllowed(WireAddr to, int64_t now) {
  if (proxy_.registeredAt(to)) return true;
  std::lock_guard lock(mu_);
  if (tokens_at_ != 0 && now > tokens_at_) {
    tokens_ += static_cast<double>(now - tokens_at_) * kUnsolicitedRepliesPerSecond / 1e9;
    if (tokens_ > kUnsolicitedRepliesPerSecond) tokens_ = kUnsolicitedRepliesPerSecond;
  }
  tokens_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// A ping that names a known peer from an address that is not its path: ping
// that address ourselves; only the matching pong may move the peer.
void PathProbes::verify(const std::string& guid, WireAddr addr) {
  ProbeNonce nonce;
  SecureBytes(nonce);
  {
    std::lock_guard lock(mu_);
    if (verifying_.contains(guid) || verifying_.size() >= kMaxVerifications) return;
    verifying_[guid] = nonce;
  }
  if (!sendPing(addr, nonce, guid, true)) {
    std::lock_guard lock(mu_);
    verifying_.erase(guid);
  }
}

std::optional<ProbePacket> PathProbes::HandleProbe(std::span<const uint8_t> block, WireAddr from, bool in_initial) {
  if (!proxy_.probesOn()) return std::nullopt;
  auto f = ParseProbePacket(block);
  if (!f) return std::nullopt;
  const std::string guid(f->guid.view());
  const LogFunc& trace = proxy_.config_.log_trace;
  int64_t now = NowUnixNanos();
  switch (static_cast<ProbeType>(f->type)) {
    case ProbeType::kPing: {
      {
        std::lock_guard lock(mu_);
        // The first ping of a nonce is the one its okay must match: a copy
        // of the nonce sent from elsewhere or with another GUID does not
        // replace it.
        if (auto it = received_.find(f->nonce); it != received_.end()) {
          if (it->second.addr == from && it->second.guid == guid) it->second.created = now;
        } else if (received_.size() < kMaxReceivedPings) {
          received_[f->nonce] = Received{from, guid, now};
        }
      }
      if (!guid.empty()) {
        std::string path = proxy_.GetEndpointByGUID(guid);
        if (path == from.String()) {
          proxy_.UpdatePeerEndpointByGUID(guid, from);  // the peer's own path: refresh only
        } else if (!path.empty() && proxy_.IsKnownPeerAddress(guid, from)) {
          verify(guid, from);
        }
      }
      ProbePacket pong = MakeProbePacket(ProbeType::kPong, proxy_.probe_guid_, f->nonce);
      if (in_initial) {
        trace("<- {} (probe ping, nonce={}, guid={}) -> pong [deferred to Initial]", from.String(),
              NonceHex(f->nonce), guid);
        return pong;
      }
      if (!replyAllowed(from, now)) return std::nullopt;
      sendFramed(pong, from);
      trace("<- {} (probe ping, nonce={}, guid={}) -> pong", from.String(), NonceHex(f->nonce), guid);
      return std::nullopt;
    }
    case ProbeType::kPong: {
      Pending p;
      bool matched = false;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(f->nonce);
        // The pong must come from the address pinged.
        if (it != pending_.end() && it->second.addr == from) {
          p = std::move(it->second);
          pending_.erase(it);
          matched = true;
          if (p.internal) std::erase_if(verifying_, [&](const auto& kv) { return kv.second == f->nonce; });
        }
      }
      if (!matched) {
        trace("<- {} (probe pong, no matching nonce)", from.String());
        return std::nullopt;
      }
      if (!guid.empty() && guid == p.expected_guid) {
        proxy_.UpdatePeerEndpointByGUID(guid, from);
        proxy_.noteInboundByGUID(guid);
      }
      sendFramed(MakeProbePacket(ProbeType::kOkay, proxy_.probe_guid_, f->nonce), from);
      Duration rtt(now - p.created);
      if (!p.internal) deliver(ProbeResult{from.String(), f->nonce, guid, rtt, true, true});
      trace("<- {} (probe pong, nonce={}, guid={}, rtt={}) -> okay", from.String(), NonceHex(f->nonce), guid, rtt);
      return std::nullopt;
    }
    case ProbeType::kOkay: {
      // The okay tells this node that the peer named in the ping reached
      // it; the nonce alone proves nothing (whoever saw the ping knows it).
      // It counts only from the address the pong went to, with the GUID the
      // ping carried, when that address is one this node knows for that
      // peer. Anything else is dropped and leaves the ping's record for the
      // real okay.
      enum { kNone, kMismatch, kMatch } match = kNone;
      {
        std::lock_guard lock(mu_);
        if (auto it = received_.find(f->nonce); it != received_.end()) {
          if (it->second.addr == from && it->second.guid == guid && !guid.empty()) {
            received_.erase(it);
            match = kMatch;
          } else {
            match = kMismatch;
          }
        }
      }
      if (match == kNone) {
        trace("<- {} (probe okay, no matching nonce)", from.String());
        return std::nullopt;
      }
      if (match == kMismatch || !proxy_.IsKnownPeerAddress(guid, from)) {
        if (uint64_t n = dropped_okay_log_.Take(now)) {
          proxy_.config_.log("probe okay from {} dropped: not the pinged peer at a known address (guid={}, {} dropped)",
                             from.String(), guid, n);
        }
        return std::nullopt;
      }
      deliver(ProbeResult{from.String(), f->nonce, guid, Duration(0), true, false});
      trace("<- {} (probe okay, nonce={}, guid={})", from.String(), NonceHex(f->nonce), guid);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace palvenor::connproxy
