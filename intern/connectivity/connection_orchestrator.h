// How each hub server and peer is reached, decided and recorded.
//
// A ConnectionOrchestrator is built fresh for one run (the connection check,
// a retest, a single-peer probe) and never shared between runs. It tests a
// regular peer with the connectivity tester, turns the result into a
// connection state, applies a changed state to WireGuard and writes the
// peer's record in the peer-state store (state, liveness, direct-check
// back-off, re-port back-off, the timing fields of the state history).
// Relay hosts and hub servers are not tested: they get their fixed
// configuration, and a probe through the connection proxy decides whether
// this node's public UDP path needs repair (a re-port to a new port or a
// rebind on the same one).
//
// TestAllPeers runs a whole list: relay hosts, then hub servers, one after
// another on the calling task, then every other peer on a fixed pool of
// worker threads whose size grows with the number of peers, all within a
// 600 s limit that is looked at only between peers.
//
// Everything outside this code (tester, WireGuard, proxy, re-port table,
// clock) is reached through OrchestratorDeps, so that tests drive it with
// recording fakes on a FakeClock.
//
// Locks: the peer-state store's write lock is held only for the first read
// and the final read-modify-write of one record, never across a test, a
// WireGuard write or a proxy call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/connectivity/connectivity_tester.h"
#include "intern/connectivity/wg_configurator.h"
#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/stores/connection_state.h"
#include "intern/stores/peer_state.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/peer_cache.h"
#include "pkg/connproxy/port_roll.h"
#include "pkg/connproxy/probe_waiters.h"

namespace palvenor::connectivity {

// The limit of one TestAllPeers run.
inline constexpr Duration kConnectionRunLimit = std::chrono::seconds(600);
// How long a run answers live device reads from one read of the whole
// device when it wrote nothing to the device since (a change made by
// another program shows within this time).
inline constexpr Duration kLiveReadReuse = std::chrono::seconds(1);

// Set when the daemon begins to stop: a running TestAllPeers takes no
// further peer (a started test still runs to its end), so the sync pass
// ends before the tunnel and the proxy are taken down under it. The daemon
// clears it when it starts.
void SetConnectionTestsStopping(bool stopping);
bool ConnectionTestsStopping();
// A relayed peer's first direct attempt comes this long after it went to
// the relay.
inline constexpr Duration kFirstDirectCheckDelay = stores::kFirstDirectCheckDelay;
// The wait for a hub or relay host's probe answer.
inline constexpr Duration kSpecialProbeWait = std::chrono::seconds(5);
// A timed-out hub probe repairs the public path only when the last
// handshake is older than this.
inline constexpr Duration kStaleHubHandshake = std::chrono::seconds(120);

// What the hub and relay-host handling uses of the running proxy.
struct SpecialPeerProxy {
  std::function<std::pair<std::string, std::vector<std::string>>(const std::string& guid)> GetPeerCandidates;
  std::function<std::string(const std::string& guid)> GetEndpointByGUID;
  std::function<Status(const std::string& endpoint, const connproxy::ProbeNonce& nonce, const std::string& guid)>
      SendProbe;
  std::function<connproxy::HandshakeStallInfo(const std::string& guid)> HandshakeStall;
  std::function<Status()> RebindPublicSocket;
};

struct OrchestratorDeps {
  // The peer-state store; null: the orchestrator keeps its records in a
  // store of its own that has no file.
  stores::PeerStateManager* store = nullptr;
  // The shared configuration snapshot (never null; never changed).
  std::function<std::shared_ptr<const models::Config>()> config;

  // The connectivity tests of one regular peer.
  std::function<TestResult(const models::Peer&)> run_tests;

  // ---- WireGuard ----
  std::function<Status(const models::Peer&, stores::ConnectionState, const std::vector<std::string>& route_ips)>
      apply_state;
  // A hub server's or a relay host's networks (ApplyConfiguration).
  std::function<Status(const models::Peer&, const std::vector<IPNet>& nets)> apply_configuration;
  std::function<Status(const models::Peer&, const std::vector<std::string>& route_ips)> add_route_ips;
  // The route addresses of a network gateway peer.
  std::function<std::vector<std::string>(const models::Peer&)> route_ips;
  // The peer read live from the device, and from the device-peer cache.
  std::function<Result<wireguard::DevicePeer>(const std::string& public_key)> wg_peer_live;
  // Every peer of the device read live in one read, and a count that moves
  // with every write of this process to the device's peers. With both set,
  // a run answers its live reads from one device read, read again after a
  // write or when older than kLiveReadReuse; else each asks wg_peer_live.
  std::function<Result<wireguard::DevicePeerMap>()> wg_peers_live;
  std::function<uint64_t()> device_writes;
  std::function<Result<wireguard::DevicePeer>(const std::string& public_key)> wg_peer_cached;
  // The cached last handshake; the zero time when none.
  std::function<Time(const std::string& public_key)> last_handshake;
  // A tunnel identity ping (or a handshake nudge) to a tunnel address.
  std::function<void(const std::string& ip)> tunnel_ping;

  // ---- the re-port back-off table ----
  std::function<void(const std::string& guid)> reset_port_roll;
  std::function<void(const std::string& guid)> disarm_port_roll;
  std::function<connproxy::PortRollDecision(const std::string& guid)> port_roll_allowed;
  std::function<int(const std::string& guid)> record_port_roll;

  // ---- the connection proxy, for hub and relay-host probes ----
  // The running proxy; nullopt when none runs.
  std::function<std::optional<SpecialPeerProxy>()> proxy;
  // Starts the probe dispatcher when needed; its waiter table or null.
  std::function<std::shared_ptr<connproxy::ProbeWaiters>()> probe_waiters;
  std::function<connproxy::ProbeNonce()> nonce;
  std::function<std::pair<connproxy::ProbeResult, bool>(connproxy::ProbeWaiter&, Duration)> wait_probe;
  // The signalling channel's state.
  std::function<connproxy::SignallingLink()> signalling;
  // Moves the proxy's public socket to a new random port; the new port.
  std::function<Result<int>()> re_port;

  // ---- the pool ----
  // Number of workers for n regular peers (calculateConcurrentTests).
  std::function<int(int n)> workers;
};

// The real parts: the configuration, store and proxy owner of ops.parts, a
// tester with a 2 s time-out on ops, the configurator on the tunnel
// interface, the probe dispatcher, the signalling client and the tunnel ping
// of ops. With suppress_coprobe the tester never asks the peer
// for a coordinated probe (for a test the peer itself asked for).
OrchestratorDeps DefaultOrchestratorDeps(const ConnOps& ops, bool suppress_coprobe = false);

// Workers for n regular peers: in the Kestrova build twice the processors
// (at most 16); otherwise n (at least 4) below a base of 16, 32, 64 or 128
// that grows with n / 4, else the base.
int calculateConcurrentTests(int n);
int calculateConcurrentTests(int n, bool kestrova, int processors);

class ConnectionOrchestrator {
 public:
  explicit ConnectionOrchestrator(OrchestratorDeps deps);

  // Tests and records one regular peer.
  void TestPeerConnection(const models::Peer& peer);
  // Relay hosts and hub servers: probe (when a proxy runs and the peer
  // answers probes), apply the fixed configuration, store RHost or Direct.
  // A relay host whose probe went unanswered, or that the server reports
  // offline, is stored Dead and keeps only its own address, so no relayed
  // traffic is sent to it until it answers again.
  // False for other peers and when applying failed.
  bool HandleSpecialPeer(const models::Peer& peer);
  // The whole list, within kConnectionRunLimit.
  void TestAllPeers(const std::vector<models::Peer>& peers);
  // The same for a list of peers held elsewhere (each pointer valid for the
  // whole run), so that a caller need not copy the records into a list.
  void TestAllPeers(const std::vector<const models::Peer*>& peers);

  // Stores a state for a node (alive: LastContact now).
  void RecordConnectionState(const std::string& node_id, stores::ConnectionState state, bool alive);
  bool isSelfRelayHost();
  // Updates the history fields of state for a transition and writes the
  // timing lines.
  void logStateTransition(const std::string& name, const std::string& public_key, stores::ConnectionState from,
                          stores::ConnectionState to, stores::PeerState& state, Time now);

  // What a hub or relay host's probe found.
  enum class ProbeOutcome {
    kNotProbed,  // no proxy runs, the peer takes no probes, or none could be sent
    kAnswered,   // an answer came back (whether or not it succeeded)
    kTimedOut,   // no answer within kSpecialProbeWait
  };
  ProbeOutcome probeSpecialPeer(const models::Peer& peer);
  // Whether a relay host other than this node is the one the last check
  // chose to carry the network and is still in state RHost.
  bool AnotherRelayCarries(const std::string& node_id) const;
  bool PortRollAllowed(const std::string& guid, const std::string& name);
  // A tunnel ping to every online peer and hub server.
  void nudgeAllPeers();

  stores::PeerStateManager& store() const;
  // The writer of the store's connection states.
  stores::ConnectionStateMachine states() const { return stores::ConnectionStateMachine(store()); }

 private:
  void relayHostMode(const models::Peer& peer, stores::PeerState working, stores::ConnectionState prev);
  // The peer as the device holds it now (see wg_peers_live).
  Result<wireguard::DevicePeer> livePeer(const std::string& public_key);
  std::vector<std::string> routeIPsFor(const models::Peer& peer);

  OrchestratorDeps deps_;
  // The store used when deps_ has none.
  std::unique_ptr<stores::PeerStateManager> own_store_;
  // Whether this node is a relay host, as the configuration said when the
  // running TestAllPeers began; unset outside such a run.
  std::optional<bool> run_self_relay_host_;

  // The device read shared by the live reads of this orchestrator's peers.
  struct LiveRead {
    std::mutex mu;
    std::optional<wireguard::DevicePeerMap> peers;  // guarded by mu
    uint64_t writes = 0;                            // device_writes() before the read
    Time read_at;
  };
  std::unique_ptr<LiveRead> live_ = std::make_unique<LiveRead>();
};

}  // namespace palvenor::connectivity
