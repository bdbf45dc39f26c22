// What the connectivity tests reach outside themselves: the configuration
// and peer-state stores, single-peer WireGuard writes and reads, the tunnel
// ping, the tunnel identity check, signalling, the connection proxy's probe
// operations and every wait.
//
// RealConnOps(parts, sender) calls the real parts: the configuration, store
// and proxy owner the caller passes in, with the tunnel ping sent by the
// sender the caller passes in (the daemon's goes through its running
// program). DefaultConnOps() has no parts and no sender and nudges instead.
// Tests build their own ConnOps, usually from DefaultConnOps() with a few
// members replaced: recording WireGuard writes, a fake proxy, and waits that move a
// FakeClock instead of sleeping, so that a test of many 5 s waits runs in
// virtual time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/connectivity/allowed_ips.h"
#include "intern/connectivity/parts.h"
#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/device.h"
#include "pkg/connproxy/path_probes.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_addr.h"

namespace palvenor::connectivity {

inline constexpr std::string_view kConnArea = "conn";

// A WireGuard handshake at most this old counts as fresh.
inline constexpr Duration kFreshHandshake = std::chrono::seconds(240);

// The running connection proxy's probe operations.
struct ProbeProxyOps {
  // Sends a probe ping with nonce to endpoint (resolved; cloaked for a
  // cloaked peer; repeated while no pong came). expected_guid: the peer
  // meant to answer there; only its pong may move that peer's path.
  std::function<Status(std::string_view endpoint, const connproxy::ProbeNonce& nonce, std::string_view expected_guid)>
      SendProbe;
  // (endpoint key, candidate list) of the GUID's registered entry.
  std::function<std::pair<std::string, std::vector<std::string>>(std::string_view guid)> GetPeerCandidates;
  std::function<std::string(std::string_view guid)> GetEndpointByGUID;
  // The wire address last seen from the GUID's entry within 120 s, or "".
  std::function<std::string(std::string_view guid)> GetObservedEndpoint;
  // Moves the GUID's registered entry to addr; its loopback port, 0 when
  // no entry has the GUID.
  std::function<int(std::string_view guid, connproxy::WireAddr addr)> RoamPeer;
};

// The operations of a running proxy and its probe code; both stay alive as
// long as the returned value.
ProbeProxyOps ProxyProbeOps(std::shared_ptr<connproxy::Proxy> proxy, std::shared_ptr<connproxy::PathProbes> probes);

// Sends an asynchronous tunnel identity ping to a tunnel address.
using TunnelPingSender = std::function<void(const std::string& ip)>;

struct ConnOps {
  // The objects the real members below work on; the orchestrator's real
  // parts (DefaultOrchestratorDeps) read them too.
  Parts parts;

  // ---- stores ----
  // The shared configuration snapshot (never null; never changed).
  std::function<std::shared_ptr<const models::Config>()> config;
  // The peer's stored state, or nullopt when the store has none.
  std::function<std::optional<stores::PeerState>(const std::string& node_id)> peer_state;

  // ---- WireGuard ----
  // Replaces the peer's allowed IPs on the tunnel interface; keepalive 25 s
  // or off.
  std::function<Status(const models::Peer& peer, const std::vector<IPPrefix>& nets, bool no_keepalive)>
      set_allowed_ips;
  // The live device record of a public key.
  std::function<Result<wireguard::DevicePeer>(const std::string& public_key)> wg_peer;
  // The age text of the last handshake ("42s", "never", "not found", "err").
  std::function<std::string(const std::string& public_key)> handshake_age;

  // ---- the tunnel ----
  // An asynchronous identity ping (or a handshake nudge) to a tunnel address.
  std::function<void(const std::string& ip)> tunnel_ping;
  // One tunnel identity check of host on UDP 51810 within timeout.
  std::function<Result<Duration>(const std::string& host, const std::string& own_guid,
                                 const std::string& expected_guid, Duration timeout)>
      tunnel_id_check;

  // ---- signalling ----
  std::function<bool()> signal_connected;
  std::function<bool(const std::string& node_id, const std::string& test_type, Duration wait)> request_bilateral;
  std::function<bool(const std::string& node_id, const std::string& test_type)> notify_success;

  // ---- allowed-IP lists of special peers ----
  // The list extended by the network subnet for a relay host.
  std::function<std::vector<IPPrefix>(const models::Peer& peer, std::vector<IPPrefix> nets)> relay_subnet;
  // The list extended by a direct network gateway's route addresses.
  std::function<std::vector<IPPrefix>(const models::Peer& peer, std::vector<IPPrefix> nets)> gateway_routes;

  // ---- the connection proxy ----
  // The running proxy's probe operations; nullopt when no proxy runs.
  std::function<std::optional<ProbeProxyOps>()> proxy;
  // Starts the probe dispatcher when needed and returns its waiter table;
  // null when there is none (no proxy was ever started).
  std::function<std::shared_ptr<connproxy::ProbeWaiters>()> probe_waiters;
  // A fresh random nonce for each probe.
  std::function<connproxy::ProbeNonce()> nonce;

  // ---- waits ----
  std::function<void(Duration)> sleep;
  // Waits for a probe waiter's result up to the given time.
  std::function<std::pair<connproxy::ProbeResult, bool>(connproxy::ProbeWaiter& waiter, Duration wait)> wait_probe;
};

// The real parts, with tunnel pings through tunnel_ping (null: a handshake
// nudge instead). The probe dispatcher that these ops start, when none runs
// yet, tests peers with the same sender. Members that belong to parts of
// the daemon that are started later (the proxy, the dispatcher) answer
// "none" until they run.
ConnOps RealConnOps(const Parts& parts, TunnelPingSender tunnel_ping);
// RealConnOps without a sender, made once: what runs where no program sends
// tunnel pings, and the base tests build on.
const ConnOps& DefaultConnOps();

// The version text as (major, minor, patch) with an optional "v" in front
// and an optional pre-release or build suffix ("1.2" is 1.2.0); nullopt
// when it is not a semantic version. A pre-release orders before its
// release.
struct SemVer {
  int major = 0, minor = 0, patch = 0;
  bool release = true;  // false for a pre-release
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> ParseSemVer(std::string_view text);
// ParseSemVer(version) >= ParseSemVer(min); false when version does not parse.
bool VersionAtLeast(std::string_view version, std::string_view min);

// The first 8 bytes of a nonce in hexadecimal, as log lines show it.
std::string NonceText(const connproxy::ProbeNonce& nonce);

}  // namespace palvenor::connectivity
