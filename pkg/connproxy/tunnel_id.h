// The tunnel identity protocol: a node answers a probe ping sent to its
// tunnel address on UDP 51810 with its machine identity and the ping's
// nonce, so a peer can tell that the tunnel carries traffic and that the
// right machine sits at the other end.
//
// The responder binds 0.0.0.0 but answers only datagrams that arrived on the
// tunnel interface (IP_PKTINFO), so the machine identity is never revealed
// to the LAN or the internet, and every result it reports came through the
// tunnel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/proxy_log.h"
#include "pkg/connproxy/wire_addr.h"

namespace palvenor::connproxy {

inline constexpr int kTunnelIDPort = 51810;
inline constexpr int64_t kTunnelIDPendingTTL = 120'000'000'000;   // 120 s
inline constexpr int64_t kTunnelIDReceivedTTL = 5'000'000'000;    // 5 s
inline constexpr size_t kTunnelIDMaxReceived = 4096;  // beyond this, pings are answered unrecorded

struct TunnelIDOptions {
  int port = kTunnelIDPort;
  std::string guid;
  std::string tunnel_if = "pwg0";  // only datagrams that arrived on it are answered
  std::shared_ptr<ProbeResultQueue> results;  // may be null: results are dropped
  LogFunc log;
};

class TunnelIDServer {
 public:
  explicit TunnelIDServer(TunnelIDOptions opts) : opts_(std::move(opts)) {}
  ~TunnelIDServer();
  TunnelIDServer(const TunnelIDServer&) = delete;
  TunnelIDServer& operator=(const TunnelIDServer&) = delete;

  Status Start();
  // Closes the server; later calls do nothing. Does not wait for the tasks.
  void Stop();
  // Returns once both tasks have ended.
  void Wait();
  // An asynchronous ping to host at this server's port number.
  Status SendPing(std::string_view host);
  // The bound port (useful when made with port 0).
  int Port() const { return bound_port_; }

  // One reaper pass at now.
  void ReapOnce(int64_t now);
  size_t ReceivedCount();
  size_t PendingCount();

 private:
  void readLoop();
  void reaper();
  bool fromTunnel(int ifindex);
  void deliver(ProbeResult r);

  TunnelIDOptions opts_;
  int fd_ = -1;
  int bound_port_ = 0;
  bool started_ = false;
  std::once_flag stop_once_;
  std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
  std::thread reader_, reaper_;
  int tunnel_index_ = 0;  // read loop only

  std::mutex probe_mu_;
  std::map<ProbeNonce, int64_t> pending_;
  struct Received {
    WireAddr addr;
    std::string guid;
    int64_t at = 0;
  };
  std::map<ProbeNonce, Received> received_;
};

// One synchronous identity check of host:port from an ephemeral port: the
// round-trip time of the answered ping, or an error ("no pong within 3s",
// "GUID mismatch: got ..., want ...").
Result<Duration> TunnelIDCheck(std::string_view host, int port, std::string_view own_guid,
                               std::string_view expected_guid, Duration timeout);

}  // namespace palvenor::connproxy
