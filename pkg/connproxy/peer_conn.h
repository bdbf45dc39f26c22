// One entry of the proxy: a remote wire address bound to a loopback socket on
// 127.0.0.128 that WireGuard uses as the peer's endpoint.
//
// Atomic fields are read and written without the proxy's entry lock (the data
// path); every other field is guarded by the proxy's entry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/connproxy/shared_ref.h"
#include "pkg/connproxy/udp_socket.h"
#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_addr.h"

namespace palvenor::connproxy {

struct PeerConn {
  // The peer's wire address (WireAddr bits): where it sends from, and the
  // default destination.
  std::atomic<uint64_t> remote_addr{0};
  // The loopback socket that faces WireGuard (replaced by a hinted swap).
  SharedRef<UdpSocket> wg_sock;
  std::atomic<int64_t> last_seen{0};  // Unix nanoseconds
  std::atomic<bool> cloaked{false};
  bool registered = false;
  std::string guid;
  std::string name;
  std::string map_key;
  std::atomic<uint64_t> observed_addr{0};  // WireAddr bits, 0 = none
  std::atomic<int64_t> observed_at{0};     // Unix nanoseconds, 0 = none or stale
  std::vector<std::string> candidates;
  bool static_endpoint = false;
  std::atomic<int32_t> inits_since_in{0};
  std::atomic<int64_t> stall_since{0};
  ConnectionID local_cid{};
  // Written once by the receive path, before has_remote_cid is set.
  ConnectionID remote_cid{};
  std::atomic<bool> has_remote_cid{false};
  // An automatic entry through which a datagram that parses as WireGuard
  // reached WireGuard; only such automatic entries get disguise packets.
  std::atomic<bool> carried_wg{false};

  WireAddr remote() const { return WireAddr::FromBits(remote_addr.load(std::memory_order_acquire)); }
  WireAddr observed() const { return WireAddr::FromBits(observed_addr.load(std::memory_order_acquire)); }
  // The current destination of packets to the peer.
  WireAddr destination() const {
    WireAddr o = observed();
    return o.valid() ? o : remote();
  }
  // The remote connection id, eight zero bytes until one was learnt.
  ConnectionID RemoteCID() const {
    return has_remote_cid.load(std::memory_order_acquire) ? remote_cid : ConnectionID{};
  }
  uint16_t LoopPort() const {
    auto s = wg_sock.load();
    return s ? s->port() : 0;
  }

  void touch(int64_t now) { last_seen.store(now, std::memory_order_relaxed); }
  int64_t idle(int64_t now) const { return now - last_seen.load(std::memory_order_relaxed); }
  void setObserved(WireAddr a, int64_t now) {
    if (observed_addr.load(std::memory_order_relaxed) != a.bits()) observed_addr.store(a.bits(), std::memory_order_release);
    observed_at.store(now, std::memory_order_relaxed);
  }
  bool observedFresh(int64_t span_ns, int64_t now) const {
    int64_t at = observed_at.load(std::memory_order_relaxed);
    return at != 0 && now - at < span_ns;
  }

  // Stall tracking: initiations since the last other inbound WireGuard
  // message.
  void noteInit(int64_t now) {
    if (inits_since_in.fetch_add(1, std::memory_order_relaxed) == 0) stall_since.store(now, std::memory_order_relaxed);
  }
  void clearStall() {
    inits_since_in.store(0, std::memory_order_relaxed);
    stall_since.store(0, std::memory_order_relaxed);
  }
  void noteInboundWG(std::span<const uint8_t> p, int64_t now) {
    if (!p.empty() && p[0] == kWGHandshakeInitiation) {
      noteInit(now);
    } else {
      clearStall();
    }
  }
};

}  // namespace palvenor::connproxy
