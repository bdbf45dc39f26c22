// Path probes: a ping, pong, okay exchange keyed by a 16-byte nonce that
// tells whether datagrams pass both ways between this proxy and a peer's
// proxy at an address, and how long the round trip takes. Both sides put a
// ProbeResult on the owner's queue.
//
// A probe's GUID travels in clear and GUIDs are public, so a probe proves
// return routability, never identity. A ping or pong alone never moves a
// peer's path: an address becomes the peer's path only when it is one this
// node already knows for the peer (its key, observed address or candidates),
// this node pinged it and got the pong with its own nonce from that very
// address carrying the GUID it expected there. A ping that names a known
// peer from another known address of it starts such a verification ping.
// The responder's result (the okay) counts only from the address the pong
// went to, with the GUID of the ping, at a known address of that peer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intern/common/error.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::connproxy {

inline constexpr size_t kMaxReceivedPings = 4096;  // beyond this, pings are answered unrecorded
inline constexpr size_t kMaxPendingProbes = 4096;
inline constexpr size_t kMaxVerifications = 256;  // verification pings in flight
inline constexpr int64_t kProbeStateTTL = 5'000'000'000;       // 5 s
inline constexpr int64_t kProbeReapInterval = 30'000'000'000;  // 30 s
inline constexpr int64_t kProbeResendInterval = 1'000'000'000;
inline constexpr int kProbeResends = 2;

// Install with Proxy::SetProbeHandler before the proxy starts; call Stop
// before the proxy is destroyed (the resend task uses the proxy's socket).
class PathProbes : public ProbeHandler, public std::enable_shared_from_this<PathProbes> {
 public:
  // results may be null: results are then dropped.
  static std::shared_ptr<PathProbes> Make(Proxy& proxy, std::shared_ptr<ProbeResultQueue> results) {
    return std::shared_ptr<PathProbes>(new PathProbes(proxy, std::move(results)));
  }
  ~PathProbes() override;

  // Starts the resend and reaper task (only when the proxy has a GUID).
  void Start();
  void Stop();

  // Pings endpoint with nonce. expected_guid: the peer the caller means to
  // reach there; only a pong carrying it may move that peer's path. Empty:
  // the GUID of the entry at that address, if any.
  Status SendProbe(std::string_view endpoint, const ProbeNonce& nonce, std::string_view expected_guid = {});

  std::optional<ProbePacket> HandleProbe(std::span<const uint8_t> block, WireAddr from, bool in_initial) override;

  // Drops state recorded more than 5 s before now (the reaper's pass).
  void ReapOnce(int64_t now);
  size_t PendingCount();
  size_t ReceivedCount();

 private:
  PathProbes(Proxy& proxy, std::shared_ptr<ProbeResultQueue> results);

  struct Pending {
    WireAddr addr;
    int64_t created = 0;
    std::string expected_guid;
    bool internal = false;  // a verification ping: no result is delivered
    std::vector<uint8_t> bytes;
    std::shared_ptr<UdpSocket> sock;
    int resends_left = kProbeResends;
    int64_t next_resend = 0;
  };
  struct Received {
    WireAddr addr;
    std::string guid;
    int64_t created = 0;
  };

  Status sendPing(WireAddr addr, const ProbeNonce& nonce, std::string expected, bool internal);
  void sendFramed(const ProbePacket& pkt, WireAddr to);
  void deliver(ProbeResult r);
  bool replyAllowed(WireAddr to, int64_t now);
  void verify(const std::string& guid, WireAddr addr);
  void task(std::stop_token st);

  Proxy& proxy_;
  std::shared_ptr<ProbeResultQueue> results_;

  std::mutex mu_;  // never held while the proxy's entry lock is taken
  std::map<ProbeNonce, Pending> pending_;
  std::map<ProbeNonce, Received> received_;
  std::map<std::string, ProbeNonce, std::less<>> verifying_;  // guid -> nonce
  LogLimiter dropped_okay_log_;
  double tokens_ = kUnsolicitedRepliesPerSecond;
  int64_t tokens_at_ = 0;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool woken_ = false;  // a ping was recorded since the task last looked; guarded by stop_mu_
  std::jthread thread_;
};

}  // namespace palvenor::connproxy
