/*
 * Runs a three-step exchange over UDP: a ping carrying a random nonce is answered by a pong with
 * the same nonce, and an okay closes it. One thread reads and answers datagrams while another
 * expires old records; both end once Stop sets quit_, and Wait then joins them and closes the
 * socket. Pings sent wait in pending_ and pings answered in received_, both under probe_mu_, while
 * quit_mu_ guards the quit flag. TunnelIDCheck plays the asking side on its own socket, without a
 * server.
 */
#include "pkg/connproxy/tunnel_id.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/wire_random.h"
#include "intern/common/thread_name.h"

namespace palvenor::connproxy {
namespace {

// Larger than the 52-byte probe, so an overlong datagram still reads as longer than a probe
// instead of being cut to its size.
constexpr size_t kReadSize = 128;

std::string NonceHex(const ProbeNonce& n) {
  return fmt::format("{:02x}", fmt::join(std::span<const uint8_t>(n.data(), 8), ""));
}

void SendTo(int fd, const ProbePacket& p, const sockaddr_in& to) {
  (void)::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

// Both threads use this object's members, and destroying a joinable std::thread terminates the
// process, so they are joined here.
TunnelIDServer::~TunnelIDServer() {
  Stop();
  Wait();
}

Status TunnelIDServer::Start() {
  if (started_) return Fail("tunnel-id: already started");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Wrap(fmt::format("tunnel-id: listen on :{}", opts_.port), ErrnoError(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opts_.port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Wrap(fmt::format("tunnel-id: listen on :{}", opts_.port), ErrnoError(err)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the kernel picks the port. SendPing also uses this number as the destination port.
  bound_port_ = ntohs(sa.sin_port);
  // Set before the threads start, since the read loop uses fd_ at once.
  fd_ = fd;
  started_ = true;
  opts_.log("tunnel-id: listening on udp4 :{}", bound_port_);
  reader_ = std::thread([this] {
    SetThreadName("tunnel-id");
    readLoop();
  });
  reaper_ = std::thread([this] {
    SetThreadName("tunnel-id-reap");
    reaper();
  });
  return {};
}

void TunnelIDServer::Stop() {
  if (!started_) return;
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(quit_mu_);
      quit_ = true;
    }
    quit_cv_.notify_all();
    // Wakes a blocked read; the descriptor itself is closed once the read
    // loop has ended, so it cannot be reused underneath it.
    ::shutdown(fd_, SHUT_RDWR);
  });
}

// Without a prior Stop this blocks, as both loops run until quit_ is set. On a server that never
// started, or on a second call in sequence, it returns at once.
void TunnelIDServer::Wait() {
  if (reader_.joinable()) reader_.join();
  if (reaper_.joinable()) reaper_.join();
  if (fd_ >= 0 && quit_) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TunnelIDServer::fromTunnel(int ifindex) {
  // if_nametoindex gives 0 for a missing interface, and ifindex stays 0 when no packet info
  // arrived; the test against 0 keeps those two from matching each other.
  if (ifindex != 0 && ifindex == tunnel_index_) return true;
  // The interface may have been made again with another index.
  tunnel_index_ = static_cast<int>(::if_nametoindex(opts_.tunnel_if.c_str()));
  return ifindex != 0 && ifindex == tunnel_index_;
}

// Runs on the read loop, so a full queue costs the result and does not hold up later datagrams.
void TunnelIDServer::deliver(ProbeResult r) {
  if (!opts_.results) return;
  if (!opts_.results->TryPush(std::move(r))) opts_.log("tunnel-id: result dropped (channel full)");
}

void TunnelIDServer::readLoop() {
  uint8_t buf[kReadSize];
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(in_pktinfo))];
  for (;;) {
    // Built anew for each datagram, because recvmsg overwrites the name and control lengths with
    // what it stored.
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    {
      // Checked before the result of the read is looked at, so the wake-up from Stop ends the loop
      // and is not logged as a read error.
      std::lock_guard lock(quit_mu_);
      if (quit_) return;
    }
    if (n < 0) {
      opts_.log("tunnel-id: read error: {}", ErrnoError(errno).text());
      // Keeps a lasting error from spinning the loop and flooding the log.
      SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
      }
    }
    if (!fromTunnel(ifindex)) continue;  // not through the tunnel: no answer
    auto f = ParseProbePacket(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!f || buf[0] != 0) continue;
    WireAddr src = WireAddr::FromSockaddr(from);
    int64_t now = NowUnixNanos();
    switch (static_cast<ProbeType>(f->type)) {
      case ProbeType::kPing: {
        {
          std::lock_guard lock(probe_mu_);
          // At the limit a new nonce is still answered, but its okay will find no record and
          // report nothing. A nonce already present may be refreshed, as that does not grow the
          // map.
          if (received_.size() < kTunnelIDMaxReceived || received_.contains(f->nonce)) {
            received_[f->nonce] = Received{src, std::string(f->guid.view()), now};
          }
        }
        SendTo(fd_, MakeProbePacket(ProbeType::kPong, opts_.guid, f->nonce), from);
        break;
      }
      case ProbeType::kPong: {
        std::optional<int64_t> sent;
        {
          std::lock_guard lock(probe_mu_);
          // Erasing on the first match makes a nonce count once: a repeated or unknown pong gets
          // neither an okay nor a result.
          if (auto it = pending_.find(f->nonce); it != pending_.end()) {
            sent = it->second;
            pending_.erase(it);
          }
        }
        if (!sent) break;
        SendTo(fd_, MakeProbePacket(ProbeType::kOkay, opts_.guid, f->nonce), from);
        deliver(ProbeResult{src.String(), f->nonce, std::string(f->guid.view()), Duration(now - *sent), true, true});
        break;
      }
      case ProbeType::kOkay: {
        bool found = false;
        {
          std::lock_guard lock(probe_mu_);
          // An okay counts only after a recorded ping with its nonce, and only once. The responder
          // has measured no round trip, so it reports 0.
          found = received_.erase(f->nonce) > 0;
        }
        if (found) deliver(ProbeResult{src.String(), f->nonce, std::string(f->guid.view()), Duration(0), true, false});
        break;
      }
      default:
        break;
    }
  }
}

void TunnelIDServer::reaper() {
  std::unique_lock lock(quit_mu_);
  while (!quit_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return quit_; })) {
    // Released during the pass, because the read loop takes quit_mu_ after each datagram and Stop
    // needs it too.
    lock.unlock();
    ReapOnce(NowUnixNanos());
    lock.lock();
  }
}

// A record exactly as old as its limit stays. As the reaper runs every 30 s, an answered ping with
// a 5 s limit can linger for about 35 s.
void TunnelIDServer::ReapOnce(int64_t now) {
  std::lock_guard lock(probe_mu_);
  std::erase_if(pending_, [now](const auto& kv) { return now - kv.second > kTunnelIDPendingTTL; });
  std::erase_if(received_, [now](const auto& kv) { return now - kv.second.at > kTunnelIDReceivedTTL; });
}

size_t TunnelIDServer::ReceivedCount() {
  std::lock_guard lock(probe_mu_);
  return received_.size();
}

size_t TunnelIDServer::PendingCount() {
  std::lock_guard lock(probe_mu_);
  return pending_.size();
}

Status TunnelIDServer::SendPing(std::string_view host) {
  if (fd_ < 0) return Fail("tunnel-id: not started");
  auto addr = WireAddr::Resolve(fmt::format("{}:{}", host, bound_port_));
  if (!addr) return Failf("tunnel-id: resolving {}: not an IPv4 address", host);
  ProbeNonce nonce;
  SecureBytes(nonce);
  {
    std::lock_guard lock(probe_mu_);
    // Recorded before sending, since the pong may reach the read loop before sendto returns; a
    // failed send takes the record back.
    pending_[nonce] = NowUnixNanos();
  }
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, opts_.guid, nonce);
  sockaddr_in to = addr->ToSockaddr();
  if (::sendto(fd_, ping.data(), ping.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    int err = errno;
    std::lock_guard lock(probe_mu_);
    pending_.erase(nonce);
    return std::unexpected(ErrnoError(err));
  }
  opts_.log("tunnel-id: async ping to {} (nonce={})", host, NonceHex(nonce));
  return {};
}

Result<Duration> TunnelIDCheck(std::string_view host, int port, std::string_view own_guid,
                               std::string_view expected_guid, Duration timeout) {
  auto addr = WireAddr::Resolve(fmt::format("{}:{}", host, port));
  if (!addr) return Failf("resolving {}: not an IPv4 address", host);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(errno));
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to = addr->ToSockaddr();
  // A connected socket receives only from this peer, and a refused port shows up as an error from
  // send or recv, which ends the check early.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::unexpected(ErrnoError(errno));
  // One nonce serves all attempts, so a late pong to an earlier ping is accepted too.
  ProbeNonce nonce;
  SecureBytes(nonce);
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, own_guid, nonce);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto sent = Clock::now();
    if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) < 0) return std::unexpected(ErrnoError(errno));
    // Resends every quarter of the time-out: with 1 s, pings leave at about 0, 250, 500 and 750
    // ms.
    auto attempt_end = std::min(sent + timeout / 4, deadline);
    for (;;) {
      auto now = Clock::now();
      if (now >= attempt_end) break;
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until the
      // attempt ends.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(attempt_end - now);
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(ErrnoError(errno));
      if (r == 0) continue;  // the loop head ends the attempt
      uint8_t buf[kReadSize];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(ErrnoError(errno));
      }
      auto f = ParseProbePacket(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // Stray datagrams are skipped and the wait goes on; they do not fail the check.
      if (!f || buf[0] != 0 || f->type != static_cast<uint8_t>(ProbeType::kPong) || f->nonce != nonce) continue;
      // A wrong identity is final: no further attempt is made and no okay is sent, so the
      // responder reports no result.
      if (f->guid.view() != expected_guid) {
        return Failf("GUID mismatch: got {}, want {}", f->guid.view(), expected_guid);
      }
      Duration rtt = std::chrono::duration_cast<Duration>(Clock::now() - sent);
      // Lets the responder report its side. The check has already passed, so a failed send is
      // ignored.
      ProbePacket okay = MakeProbePacket(ProbeType::kOkay, own_guid, nonce);
      (void)::send(fd, okay.data(), okay.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return rtt;
    }
  }
  return Failf("no pong within {}", FormatDuration(timeout));
}

}  // namespace palvenor::connproxy
