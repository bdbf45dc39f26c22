/*
 * Decides how the peers of a WireGuard network are reached (locally, directly, through a relay or
 * not at all), applies the choice to the device and records it in the state store. TestAllPeers
 * drives a run: relay hosts first, then servers, both one by one through HandleSpecialPeer, then
 * the remaining peers in parallel through TestPeerConnection. Work outside this class (tests,
 * device writes, probes, clock of the last handshake) goes through the callbacks in deps_. Workers
 * of one run share the device snapshot behind livePeer, under its mutex, and the cached
 * own-relay-host flag, which is set before they start and cleared after they finish. A stop flag
 * for the whole process and a time limit are checked between peers.
 */
#include "intern/connectivity/connection_orchestrator.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/worker_pool.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"

namespace palvenor::connectivity {
namespace {

using stores::ConnectionState;
using stores::PeerState;

constexpr std::string_view kArea = "conn";
constexpr std::string_view kTimingArea = "timing";

// Local counts with Direct wherever the question is whether traffic reaches the peer without a
// relay.
bool IsDirectOrLocal(ConnectionState s) { return s == ConnectionState::Direct || s == ConnectionState::Local; }

// A clock reading as 24-hour hours and minutes ("09:05"), or with seconds.
std::string ClockText(Time t, bool seconds = false) {
  auto f = t.Fields();
  if (seconds) return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
  return fmt::format("{:02}:{:02}", f.hour, f.minute);
}

Duration RoundSeconds(Duration d) {
  return std::chrono::duration_cast<Duration>(std::chrono::round<std::chrono::seconds>(d));
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int calculateConcurrentTests(int n, bool kestrova, int processors) {
  // Twice the processors, from 2 up to 16: 4 processors give 8, 12 give 16, and a count of 0 is
  // taken as 1. The number of peers plays no part here.
  if (kestrova) return std::min(2 * std::max(processors, 1), 16);
  // Integer division sets the steps at 68, 132 and 260 peers: 67 / 4 is 16 and stays at 16
  // workers, 68 / 4 is 17 and gives 32, 260 / 4 is 65 and gives 128.
  const int q = n / 4;
  int base = 16;
  if (q > 64) {
    base = 128;
  } else if (q > 32) {
    base = 64;
  } else if (q > 16) {
    base = 32;
  }
  // Short lists get one worker per peer, but not fewer than 4: 10 peers give 10, 3 give 4. With n
  // at 0 the result is still 16, so the caller has to cap it by the number of peers.
  if (n > 0 && n < base) return std::max(n, 4);
  return base;
}

// The workers of every run's peer tests: kept for the life of the process so
// that a pass starts no thread (a run waits for its own jobs). Sized for the
// most workers calculateConcurrentTests gives; never destroyed, as a test
// still running at exit must not hold the exit up.
namespace {
WorkerPool& PeerTestPool() {
  static auto* pool = new WorkerPool(128, 128, "peer-tests");
  return *pool;
}
}  // namespace

int calculateConcurrentTests(int n) {
  // The processors this process may run on (its affinity mask), not every
  // processor of the host.
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, for instance because the kernel's mask is larger than cpu_set_t, the
  // hardware count stands. That one may be 0, which the other overload raises to 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  return calculateConcurrentTests(n, paths::IsKestrova(), processors);
}

ConnectionOrchestrator::ConnectionOrchestrator(OrchestratorDeps deps) : deps_(std::move(deps)) {
  // A store of its own is made only when none is passed in; store() relies on one of the two
  // pointers being set.
  if (deps_.store == nullptr) own_store_ = std::make_unique<stores::PeerStateManager>(std::string());
}

stores::PeerStateManager& ConnectionOrchestrator::store() const {
  return deps_.store != nullptr ? *deps_.store : *own_store_;
}

// Inside a run the cached answer wins, so all peers are judged by the same role even if the
// configuration changes midway. Outside a run each call reads the configuration, and no
// configuration or no Self entry means false.
bool ConnectionOrchestrator::isSelfRelayHost() {
  // A run of TestAllPeers reads the configuration once for all its peers.
  if (run_self_relay_host_) return *run_self_relay_host_;
  if (!deps_.config) return false;
  const auto snap = deps_.config();
  const models::Config& cfg = *snap;
  return cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost;
}

// Only a network gateway has routes beyond its own address; for other peers, or without the
// callback, the list is empty.
std::vector<std::string> ConnectionOrchestrator::routeIPsFor(const models::Peer& peer) {
  if (!peer.NetworkGateway || !deps_.route_ips) return {};
  return deps_.route_ips(peer);
}

void ConnectionOrchestrator::RecordConnectionState(const std::string& node_id, ConnectionState state, bool alive) {
  states().SetState(node_id, state, alive);
}

// Updates the timing fields of the caller's working copy and writes one log line for the change.
// The fields must be set before the log is chosen, as the durations are computed from them. It
// does not touch the store or the device.
void ConnectionOrchestrator::logStateTransition(const std::string& name, const std::string& public_key,
                                                ConnectionState from, ConnectionState to, PeerState& state,
                                                Time now) {
  state.ConnectMethodPrev = from;
  Duration since{0};
  // Stays at zero when no earlier change is known, and the log lines below then leave the duration
  // out.
  if (!state.StateChangedAt.IsZero()) since = now.Sub(state.StateChangedAt);
  state.StateChangedAt = now;

  // A session starts when a peer leaves Unknown or Dead, and the first-relay and first-direct
  // marks start over with it. From Unknown it counts from the first sync, so the time before the
  // first test is included; from Dead it counts from now.
  if (from == ConnectionState::Unknown) {
    state.SessionStart = state.FirstSync;
    state.FirstRelayAt = Time();
    state.FirstDirectAt = Time();
  } else if (from == ConnectionState::Dead) {
    state.SessionStart = now;
    state.FirstRelayAt = Time();
    state.FirstDirectAt = Time();
  }
  if (to == ConnectionState::Relayed && state.FirstRelayAt.IsZero()) state.FirstRelayAt = now;
  // Only the first direct connection of a session is reported this way. Example: synced at 0s,
  // relayed at 3s, direct at 15s logs "DIRECT after 15.0s (relay->direct: 12.0s)". FirstDirectAt
  // stays set after a fall to relay, so a later return to direct gets the plain transition line at
  // the end.
  if (IsDirectOrLocal(to) && state.FirstDirectAt.IsZero()) {
    state.FirstDirectAt = now;
    // Without a session start there is nothing to measure from, so the mark is set and no line is
    // written.
    if (state.SessionStart.IsZero()) return;
    const double total = Seconds(now.Sub(state.SessionStart));
    if (!state.FirstRelayAt.IsZero()) {
      logging::Tracef(kTimingArea, "{}: DIRECT after {:.1f}s (relay->direct: {:.1f}s) [{}->{}]", name, total,
                      Seconds(now.Sub(state.FirstRelayAt)), from, to);
    } else {
      logging::Tracef(kTimingArea, "{}: DIRECT after {:.1f}s [{}->{}]", name, total, from, to);
    }
    return;
  }
  // Losing a direct path is logged with the last handshake and traffic counters, to help tell a
  // silent peer from a broken path. Both come from optional callbacks: a missing handshake prints
  // "unknown", missing counters print nothing.
  if (from == ConnectionState::Direct && to == ConnectionState::Relayed) {
    std::string hs = "unknown";
    Time last = deps_.last_handshake ? deps_.last_handshake(public_key) : Time();
    if (!last.IsZero()) hs = FormatDuration(RoundSeconds(now.Sub(last)));
    std::string traffic;
    if (deps_.wg_peer_cached) {
      if (auto cached = deps_.wg_peer_cached(public_key)) {
        traffic = fmt::format(", rx={}K tx={}K", cached->receive_bytes / 1024, cached->transmit_bytes / 1024);
      }
    }
    if (since <= Duration(0)) {
      logging::Debugf(kArea, "{}: DIRECT LOST (LastHS={}{}), falling to relay", name, hs, traffic);
    } else {
      logging::Debugf(kArea, "{}: DIRECT LOST after {:.1f}s (LastHS={}{}), falling to relay", name, Seconds(since),
                      hs, traffic);
    }
    return;
  }
  if (since <= Duration(0)) {
    logging::Tracef(kTimingArea, "{}: {}->{}", name, from, to);
  } else {
    logging::Tracef(kTimingArea, "{}: {}->{} (was {} for {:.1f}s)", name, from, to, from, Seconds(since));
  }
}

// Runs on several workers at once, for different peers. The peer's state is copied out, changed
// locally and handed back at the end, so no lock of the store is held during the tests.
void ConnectionOrchestrator::TestPeerConnection(const models::Peer& peer) {
  const Time start = Now();
  logging::Tracef(kArea, "{} - testing", peer.Name);

  PeerState working = states().Current(peer.NodeID, peer.GUID);
  const ConnectionState prev = working.ConnectMethod;

  // An agent that is itself a relay host runs no tests: the last handshake decides.
  if (isSelfRelayHost()) {
    relayHostMode(peer, std::move(working), prev);
    return;
  }

  const TestResult result = deps_.run_tests(peer);
  ConnectionState next = ConnectionState::Dead;
  // The best path that passed wins: local before direct before relay. If local and relay both
  // pass, the peer is Local; if none passes, it is Dead.
  if (result.local) {
    next = ConnectionState::Local;
  } else if (result.direct) {
    next = ConnectionState::Direct;
  } else if (result.relay) {
    next = ConnectionState::Relayed;
  }

  const auto routes = routeIPsFor(peer);
  if (next != prev) {
    logStateTransition(peer.Name, peer.PublicKey, prev, next, working, Now());
    // When the device refuses the change, next goes back to prev, so the store is not told of a
    // state that was never applied. The tunnel is pinged only after a successful apply, as the
    // ping needs the new settings in place.
    if (auto applied = deps_.apply_state(peer, next, routes); !applied) {
      logging::Errorf(kArea, "{} - Failed to apply configuration: {}", peer.Name, applied.error());
      next = prev;
    } else if (IsDirectOrLocal(next)) {
      deps_.tunnel_ping(peer.SecureIP);
    }
  } else if (IsDirectOrLocal(next)) {
    // An unchanged state does not prove that the device still holds it, so the live entry is
    // checked. WireGuard passes no traffic for a peer without allowed IPs, so an empty list means
    // the whole state is applied again. If the live read fails, that step is skipped and a gateway
    // still gets its routes.
    auto live = livePeer(peer.PublicKey);
    if (live && live->allowed_ips.empty()) {
      logging::Debugf(kArea, "{} - AllowedIPs empty for {}, re-applying", peer.Name, next);
      (void)deps_.apply_state(peer, next, routes);
      deps_.tunnel_ping(peer.SecureIP);
    } else if (peer.NetworkGateway && !routes.empty()) {
      logging::Infof(kArea, "{} - Adding {} route IPs to existing {} connection", peer.Name, routes.size(), next);
      (void)deps_.add_route_ips(peer, routes);
    }
  } else if (peer.NetworkGateway) {
    logging::Tracef(kArea, "{} - gateway, no route IPs (state={}, prev={})", peer.Name, next, prev);
  }

  // Port-roll calls are made after the store's lock is released.
  const stores::PortRollAction roll = states().RecordTestResult(stores::TestedState{
      .node_id = peer.NodeID,
      .guid = peer.GUID,
      .name = peer.Name,
      .has_probe = peer.HasProbe(),
      .prev = prev,
      .next = next,
      .direct_passed = result.direct,
      .working = working,
  });
  // The store decides, from the old and new state together, whether the port-roll history is reset
  // or disarmed; other values need no call.
  if (roll == stores::PortRollAction::kReset) deps_.reset_port_roll(peer.GUID);
  if (roll == stores::PortRollAction::kDisarm) deps_.disarm_port_roll(peer.GUID);

  logging::Tracef(kArea, "{} -> {} ({}ms)", peer.Name, next,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Now().Sub(start)).count());
}

// Returns the peer's entry by value, so the caller keeps nothing that points into the shared map.
// Without both the whole-device read and the write counter, it asks the device for this one peer.
Result<wireguard::DevicePeer> ConnectionOrchestrator::livePeer(const std::string& public_key) {
  if (!deps_.wg_peers_live || !deps_.device_writes) return deps_.wg_peer_live(public_key);
  // One read of the whole device serves every peer of the run: the other
  // workers wait for it rather than read the device each for themselves.
  std::lock_guard lock(live_->mu);
  // The count is taken before the read: a write that lands during the read
  // moves it, and the next question reads again.
  const uint64_t writes = deps_.device_writes();
  const Time now = Now();
  // The snapshot serves only if no write came after it was begun, it is recent enough and the
  // clock has not gone back. Example: the count is 7 before the read and a worker's write makes it
  // 8 during the read; 7 is stored, so the next question finds 8 and reads again.
  const bool usable = live_->peers && live_->writes == writes && !now.Before(live_->read_at) &&
                      now.Sub(live_->read_at) <= kLiveReadReuse;
  if (!usable) {
    // Dropped before the read, so that a failure leaves no old snapshot behind to be used.
    live_->peers.reset();
    auto all = deps_.wg_peers_live();
    // A failed read is not kept: the next question asks the device again.
    if (!all) return Fail(all.error());
    live_->peers = std::move(*all);
    live_->writes = writes;
    live_->read_at = now;
  }
  auto it = live_->peers->find(public_key);
  if (it == live_->peers->end()) return Fail(std::string(wireguard::kPeerNotFound));
  return it->second;
}

void ConnectionOrchestrator::relayHostMode(const models::Peer& peer, PeerState working, ConnectionState prev) {
  const Time now = Now();
  const Time hs = deps_.last_handshake(peer.PublicKey);
  // A handshake that never happened has a zero time and is not fresh, whatever the clock says. An
  // age exactly at the limit still counts as fresh, and the outcome is Direct or Dead, never
  // Relayed.
  const bool fresh = !hs.IsZero() && now.Sub(hs) <= kFreshHandshake;
  ConnectionState next = fresh ? ConnectionState::Direct : ConnectionState::Dead;
  if (next != prev) {
    logStateTransition(peer.Name, peer.PublicKey, prev, next, working, now);
    if (auto applied = deps_.apply_state(peer, next, routeIPsFor(peer)); !applied) {
      logging::Errorf(kArea, "{} - relay host apply failed: {}", peer.Name, applied.error());
      // As in TestPeerConnection, a failed apply leaves the old state as the one recorded.
      next = prev;
    }
  }
  states().RecordRelayHostMode(peer.NodeID, peer.GUID, next);
  const std::string age = hs.IsZero() ? std::string("never") : FormatDuration(RoundSeconds(now.Sub(hs)));
  logging::Tracef(kArea, "{} -> {} (relay host, hs={})", peer.Name, next, age);
}

// ---- hub servers and relay hosts ----

bool ConnectionOrchestrator::HandleSpecialPeer(const models::Peer& peer) {
  if (!peer.RelayHost && peer.NodeType != "Server") return false;
  ProbeOutcome probe = ProbeOutcome::kNotProbed;
  // A server is configured below whatever the probe says; for it the probe matters through the
  // repairs that probeSpecialPeer may start. A relay host that could not be probed is judged by
  // its online status alone.
  if (peer.HasProbe() && deps_.proxy && deps_.proxy()) probe = probeSpecialPeer(peer);

  if (peer.RelayHost) {
    const auto snap = deps_.config();
    const models::Config& cfg = *snap;
    const bool offline = !peer.IsOnline(Now());
    if (probe == ProbeOutcome::kTimedOut || offline) {
      // Skipped as a relay until it answers again: it keeps its own address
      // only, so the network's prefix goes to a relay host that answers.
      logging::Infof(kArea, "{} - relay host {}, not used for relaying until it answers", peer.Name,
                     offline ? "offline" : "did not answer its probe");
      std::vector<IPNet> own{ParseIPNet(peer.SecureIP + "/32")};
      if (auto st = deps_.apply_configuration(peer, own); !st) {
        logging::Errorf(kArea, "{} - Failed to apply relay host configuration: {}", peer.Name, st.error());
        return false;
      }
      // Recorded only after the device took the reduced settings, so a failed apply leaves the
      // stored state as it was.
      RecordConnectionState(peer.NodeID, ConnectionState::Dead, false);
      return true;
    }
    logging::Tracef(kArea, "{} - relay host, applying config", peer.Name);
    auto conf = GetRelayHostConfig(peer, cfg.Wireguard.Network);
    if (AnotherRelayCarries(peer.NodeID)) {
      // The network stays with the relay host that carries it; taking it
      // here would move relayed traffic until the check ends.
      conf.networks = {ParseIPNet(peer.SecureIP + "/32")};
    }
    if (auto st = deps_.apply_configuration(peer, conf.networks); !st) {
      logging::Errorf(kArea, "{} - Failed to apply relay host configuration: {}", peer.Name, st.error());
      return false;
    }
    RecordConnectionState(peer.NodeID, ConnectionState::RHost, true);
    return true;
  }
  logging::Tracef(kArea, "{} - server peer, applying direct config", peer.Name);
  std::vector<IPNet> nets{ParseIPNet(peer.SecureIP + "/32")};
  if (auto st = deps_.apply_configuration(peer, nets); !st) {
    logging::Errorf(kArea, "{} - Failed to apply server configuration: {}", peer.Name, st.error());
    return false;
  }
  RecordConnectionState(peer.NodeID, ConnectionState::Direct, true);
  return true;
}

bool ConnectionOrchestrator::AnotherRelayCarries(const std::string& node_id) const {
  return states().AnotherRelayCarries(node_id);
}

// Sends one probe and waits for its answer; on a timeout with an old handshake it may also repair
// the local socket. kNotProbed means no probe got out, which says nothing about the peer. After a
// repair the result is still kTimedOut, so a relay host is set aside for this run even if the
// repair worked.
ConnectionOrchestrator::ProbeOutcome ConnectionOrchestrator::probeSpecialPeer(const models::Peer& peer) {
  auto proxy = deps_.proxy ? deps_.proxy() : std::nullopt;
  if (!proxy) return ProbeOutcome::kNotProbed;
  const std::string kind = peer.RelayHost ? "relay" : "hub";
  auto [key, candidates] = proxy->GetPeerCandidates(peer.GUID);
  // The first candidate is preferred; the endpoint stored for the GUID is used only when there are
  // no candidates.
  std::string endpoint = !candidates.empty() ? candidates.front() : proxy->GetEndpointByGUID(peer.GUID);
  if (endpoint.empty()) return ProbeOutcome::kNotProbed;

  auto waiters = deps_.probe_waiters();
  if (!waiters) return ProbeOutcome::kNotProbed;
  const auto nonce = deps_.nonce();
  // Registered before the send, so that an answer arriving at once finds its waiter. If the send
  // fails, the waiter is cancelled, as no answer can come.
  auto waiter = waiters->Register(nonce);
  logging::Tracef(kArea, "{} - {} probe: sending to {}", peer.Name, kind, endpoint);
  if (auto sent = proxy->SendProbe(endpoint, nonce, peer.GUID); !sent) {
    waiter.Cancel();
    return ProbeOutcome::kNotProbed;
  }
  auto [res, received] = deps_.wait_probe(waiter, kSpecialProbeWait);
  if (received) {
    // An unsuccessful answer still shows that the other side was heard, so it counts as answered,
    // but it does not clear the port-roll history. That takes a success from the very GUID that
    // was probed.
    if (!res.success) return ProbeOutcome::kAnswered;
    logging::Debugf(kArea, "{} - {} probe: ok (rtt={})", peer.Name, kind, res.rtt);
    if (!peer.GUID.empty() && res.guid == peer.GUID) deps_.reset_port_roll(peer.GUID);
    return ProbeOutcome::kAnswered;
  }
  logging::Debugf(kArea, "{} - {} probe: timeout", peer.Name, kind);

  const Time hs = deps_.last_handshake(peer.PublicKey);
  const Time now = Now();
  if (hs.IsZero() || now.Sub(hs) <= kStaleHubHandshake) return ProbeOutcome::kTimedOut;  // a timed-out probe alone repairs nothing
  // The socket is shared by all peers, so only a silent server leads to a repair; a relay host is
  // just reported as timed out.
  if (peer.NodeType != "Server") return ProbeOutcome::kTimedOut;

  const auto hs_age = RoundSeconds(now.Sub(hs));
  const auto snap = deps_.config();
  const models::Config& cfg = *snap;
  const int listen_port = proxyowner::PortIntent(cfg.Wireguard.ListenPort);
  // Without a configured port, and when this agent is no relay host, the socket may move to a new
  // port. Otherwise the port has to stay and the socket is rebound on the same one further down.
  if (listen_port <= 0 && !isSelfRelayHost()) {
    const auto stall = proxy->HandshakeStall(peer.GUID);
    const auto link = deps_.signalling();
    if (!connproxy::ShouldRePort(stall, link)) {
      logging::Debugf(kArea, "{} - stall inits={} since={} signal={}: not re-porting", peer.Name, stall.inits,
                      ClockText(stall.since, true), link.connected);
      return ProbeOutcome::kTimedOut;
    }
    // Asked last, after the stall check, so the backoff is consulted only when a roll is really
    // wanted.
    if (!PortRollAllowed(peer.GUID, peer.Name)) return ProbeOutcome::kTimedOut;
    auto port = deps_.re_port();
    if (!port) {
      logging::Errorf(kArea, "{} - re-port failed: {}", peer.Name, port.error());
      return ProbeOutcome::kTimedOut;
    }
    // Counted only after the new port is in place; a failed re-port returns above and does not add
    // to the count.
    const int roll = deps_.record_port_roll(peer.GUID);
    logging::Warnf(kArea,
                   "{} - dead path ({} initiations unanswered for {}, LastHS {}), re-ported public socket to :{} "
                   "(roll {} since healthy)",
                   peer.Name, stall.inits, RoundSeconds(Now().Sub(stall.since)), hs_age, *port, roll);
    // One more probe from the new port; its answer reaches the dispatcher
    // as an unmatched result.
    if (auto again = proxy->GetEndpointByGUID(peer.GUID); !again.empty()) {
      (void)proxy->SendProbe(again, deps_.nonce(), peer.GUID);
    }
    // The new port affects every peer, not only this server, so traffic is sent to the others
    // right away instead of waiting for their next packet.
    nudgeAllPeers();
    return ProbeOutcome::kTimedOut;
  }
  logging::Warnf(kArea, "{} - probe timeout + stale handshake (LastHS {}), rebinding local socket (same port)",
                 peer.Name, hs_age);
  if (auto st = proxy->RebindPublicSocket(); !st) logging::Errorf(kArea, "{} - rebind failed: {}", peer.Name, st.error());
  return ProbeOutcome::kTimedOut;
}

bool ConnectionOrchestrator::PortRollAllowed(const std::string& guid, const std::string& name) {
  auto d = deps_.port_roll_allowed(guid);
  if (!d.allowed) {
    logging::Debugf(kArea, "{} - port roll in backoff ({} of {} since last roll)", name, RoundSeconds(d.elapsed),
                    d.required);
  }
  return d.allowed;
}

void ConnectionOrchestrator::nudgeAllPeers() {
  const auto snap = deps_.config();
  const models::Config& cfg = *snap;
  int n = 0;
  for (const auto* list : {&cfg.Wireguard.Peers, &cfg.Wireguard.Servers}) {
    // Either list may be absent from the configuration. Offline peers are skipped, and n counts
    // only those pinged.
    if (!*list) continue;
    for (const auto& p : **list) {
      if (!p.IsOnline()) continue;
      deps_.tunnel_ping(p.SecureIP);
      ++n;
    }
  }
  logging::Infof(kArea, "nudged {} peers after port rebind", n);
}

// ---- the whole list ----

namespace {
// Shared by all orchestrators of the process. It stays set until cleared, so a run begun while it
// is set ends before its first peer.
std::atomic<bool> g_tests_stopping{false};
}  // namespace

void SetConnectionTestsStopping(bool stopping) { g_tests_stopping.store(stopping); }
bool ConnectionTestsStopping() { return g_tests_stopping.load(); }

void ConnectionOrchestrator::TestAllPeers(const std::vector<models::Peer>& peers) {
  std::vector<const models::Peer*> list;
  list.reserve(peers.size());
  // The pointers refer to the caller's vector, which must stay unchanged until the call returns.
  for (const auto& p : peers) list.push_back(&p);
  TestAllPeers(list);
}

void ConnectionOrchestrator::TestAllPeers(const std::vector<const models::Peer*>& peers) {
  logging::Debugf(kArea, "Starting connection tests for {} peers", peers.size());
  const Time deadline = Now().Add(kConnectionRunLimit);
  auto expired = [&] { return !Now().Before(deadline); };
  // A stopping daemon ends the run between peers, as the time limit does.
  auto stopping = [] {
    if (!ConnectionTestsStopping()) return false;
    logging::Debugf(kArea, "connection tests stopped: the agent is shutting down");
    return true;
  };

  std::string own_guid;
  if (deps_.config) {
    const auto snap = deps_.config();
    const models::Config& cfg = *snap;
    if (cfg.Wireguard.Self) own_guid = cfg.Wireguard.Self->GUID;
    run_self_relay_host_ = cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost;
  }
  // Clears the cached role on each way out, early returns included, so that later calls outside a
  // run read the configuration again. The workers are done by then, as RunEach waits for them.
  struct RunEnd {
    std::optional<bool>& flag;
    ~RunEnd() { flag.reset(); }
  } run_end{run_self_relay_host_};
  // Without the check for an empty GUID, a configuration with no Self would make peers with an
  // empty GUID look like this agent and skip them.
  auto own = [&](const models::Peer& p) { return !own_guid.empty() && p.GUID == own_guid; };

  // Relay hosts are settled before the other peers, whose tests may end in Relayed. They go one at
  // a time, so each can see through AnotherRelayCarries what the ones before it took.
  for (const models::Peer* entry : peers) {
    const models::Peer& p = *entry;
    if (stopping()) return;
    if (expired()) {
      logging::Warnf(kArea, "Timeout reached during relay host testing, aborting");
      return;
    }
    if (own(p) || !p.RelayHost) continue;
    HandleSpecialPeer(p);
  }
  for (const models::Peer* entry : peers) {
    const models::Peer& p = *entry;
    if (stopping()) return;
    if (expired()) {
      logging::Warnf(kArea, "Timeout reached during server testing, aborting");
      return;
    }
    // Peers that are both relay host and server were handled in the first loop and must not be
    // configured twice.
    if (own(p) || p.RelayHost || p.NodeType != "Server") continue;
    HandleSpecialPeer(p);
  }

  std::vector<const models::Peer*> regular;
  for (const models::Peer* p : peers) {
    if (!own(*p) && !p->RelayHost && p->NodeType != "Server") regular.push_back(p);
  }
  const int count = static_cast<int>(regular.size());
  const int workers = deps_.workers ? deps_.workers(count) : calculateConcurrentTests(count);
  logging::Tracef(kArea, "testing {} regular peers with {} workers", count, workers);

  // A fixed set of worker threads takes the peers in list order; the limit
  // is looked at before each one, a started test runs to its end.
  std::atomic<size_t> next{0};
  std::atomic<bool> timed_out{false};
  auto work = [&] {
    while (true) {
      if (stopping()) return;
      if (expired()) {
        if (!timed_out.exchange(true)) logging::Warnf(kArea, "Timeout reached, skipping remaining peers");
        return;
      }
      // Each index is handed to exactly one worker, so no peer is tested twice. The counter may
      // pass the end: with 5 peers and 3 workers it finishes at 8, as each worker takes one index
      // too many before leaving.
      const size_t i = next.fetch_add(1);
      if (i >= regular.size()) return;
      TestPeerConnection(*regular[i]);
    }
  };
  // Capped by the number of peers: 3 peers ask for 4 workers and get 3, and an empty list asks for
  // 16 and starts none. The lambdas hold references to locals, so this call must not return before
  // the workers do.
  const int threads = std::min(workers, count);
  if (threads > 0) RunEach(PeerTestPool(), static_cast<size_t>(threads), [&](size_t) { work(); });
  // Looks at the clock alone, so a run whose last test ended past the limit is logged as timed out
  // even if no peer was skipped.
  if (expired()) {
    logging::Warnf(kArea, "Connection tests completed with timeout");
  } else {
    logging::Debugf(kArea, "Connection tests complete");
  }
}

}  // namespace palvenor::connectivity
