// The two-sided connection test: a node asks its partner over the channel
// to open its allowed IPs for it for a short test mode, then tells it the
// outcome; and the coordinated probe, where a partner probes back at once.
#include <algorithm>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/log_text.h"
#include "intern/logging/logging.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/signal/signal.h"
#include "intern/stores/connection_state.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::signal {

namespace {

// Returns a copy of the peer, so callers can change its endpoint without touching the shared
// config snapshot. A missing peer list and an unknown node ID both give nullopt.
std::optional<models::Peer> FindPeer(const models::Config& cfg, const std::string& node_id) {
  if (!cfg.Wireguard.Peers) return std::nullopt;
  for (const auto& p : *cfg.Wireguard.Peers) {
    if (p.NodeID == node_id) return p;
  }
  return std::nullopt;
}

// A config without a Self entry counts as neither relay host nor cloaked, so the refusals built on
// these two helpers do not apply to it.
bool SelfRelayHost(const models::Config& cfg) { return cfg.Wireguard.Self && cfg.Wireguard.Self->RelayHost; }
bool SelfCloak(const models::Config& cfg) { return cfg.Wireguard.Self && cfg.Wireguard.Self->Cloak; }

// Prefers the dedicated public endpoint and falls back to the plain one. The result may be empty,
// and the receiver then leaves its stored endpoint alone unless a listen port came with the
// signal.
std::string PublicEndpoint(const models::Config& cfg) {
  if (!cfg.Wireguard.Self) return {};
  return !cfg.Wireguard.Self->PublicEndpoint.empty() ? cfg.Wireguard.Self->PublicEndpoint
                                                     : cfg.Wireguard.Self->Endpoint;
}

}  // namespace

// A mode counts only while it is both flagged active and unexpired, so a leftover entry past its
// time is treated as no test at all. Without a test mode store the answer is always false, which
// HandleConnTestSuccess relies on before it uses the store.
bool Channel::InActiveTestMode(const std::string& node_id) const {
  if (!deps_.test_modes) return false;
  auto mode = deps_.test_modes->GetTestMode(node_id);
  return mode && mode->IsActive && !mode->IsExpired();
}

// Stamps every signal with this node's GUID and public endpoint. The partner compares the GUID
// with the one it holds for us, and an accept thereby also carries the address to dial.
Status Channel::SendConnTestSignal(const std::string& to, const std::string& type, const std::string& test_type,
                                   const std::string& reason) {
  if (!deps_.config) return Fail("config unavailable");
  // Holding the shared_ptr keeps cfg valid until the function returns.
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  conntest::Signal sig{.Type = type, .TestType = test_type, .GUID = cfg.GUID, .Endpoint = PublicEndpoint(cfg),
                       .Reason = reason};
  return SendRawViaDaemon(to, jsonfields::Dump(jsonfields::ToJson(sig)), "");
}

// Splits signals by role: accept, reject and confirm answer something this node sent and go to the
// waiting caller, while request, success and abort make this node act. An unknown type is logged
// and dropped.
void Channel::HandleConnTestSignal(const std::string& from, const conntest::Signal& sig) {
  logging::Debugf(kArea, "ConnTest {} from {} (testType={}, listenPort={})", EscapeLogText(sig.Type, 64),
                  EscapeLogText(from, 256), EscapeLogText(sig.TestType, 64), sig.ListenPort);
  if (sig.Type == "request") {
    HandleConnTestRequest(from, sig);
  } else if (sig.Type == "accept" || sig.Type == "reject" || sig.Type == "confirm") {
    NotifyPendingTest(from, sig);
  } else if (sig.Type == "success") {
    HandleConnTestSuccess(from, sig);
  } else if (sig.Type == "abort") {
    HandleConnTestAbort(from, sig);
  }
}

// Hands the signal to whoever is blocked in RequestBilateralTest or NotifyTestSuccess for this
// node. With no waiter registered, for example when an accept arrives after the timeout, the
// signal is dropped.
void Channel::NotifyPendingTest(const std::string& from, const conntest::Signal& sig) {
  std::lock_guard lk(pending_mu_);
  if (auto it = pending_tests_.find(from); it != pending_tests_.end()) it->second->TryPut(sig);
}

// Responder side of a test. The checks run in order and the first that fails picks the reason sent
// back; only a request that passes them all gets its allowed IPs opened by AcceptBilateralTest.
void Channel::HandleConnTestRequest(const std::string& from, const conntest::Signal& sig) {
  auto reject = [&](const std::string& reason) { (void)SendConnTestSignal(from, "reject", sig.TestType, reason); };
  logging::Debugf(kArea, "ConnTest request from {} ({})", EscapeLogText(from, 256), EscapeLogText(sig.TestType, 64));
  if (!deps_.config) {
    logging::Tracef(kArea, "ConnTest reject {}: config unavailable", EscapeLogText(from, 256));
    reject("config unavailable");
    return;
  }
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  if (SelfRelayHost(cfg)) {
    logging::Debugf(kArea, "ConnTest reject {}: self is relay host", EscapeLogText(from, 256));
    reject("relay host");
    return;
  }
  {
    // The lookup serves only the log line. When both nodes ask at once, each still answers the
    // other's request and neither yields.
    std::lock_guard lk(pending_mu_);
    if (pending_tests_.contains(from)) {
      logging::Tracef(kArea, "ConnTest collision with {}: responding to both requests", EscapeLogText(from, 256));
    }
  }
  auto found = FindPeer(cfg, from);
  if (!found) {
    logging::Warnf(kArea, "ConnTest reject {}: unknown peer", EscapeLogText(from, 256));
    reject("unknown peer");
    return;
  }
  models::Peer peer = *found;
  // The sender must present the GUID this node has configured for it. The check stands before
  // anything that changes state, so a mismatch cannot alter the endpoint or the allowed IPs.
  if (sig.GUID != peer.GUID) {
    logging::Warnf(kArea, "ConnTest reject {}: GUID mismatch (expected {}, got {})", EscapeLogText(from, 256),
                   peer.GUID, EscapeLogText(sig.GUID, 64));
    reject("GUID mismatch");
    return;
  }
  // Branches off before the test mode and endpoint steps, so a probe request changes neither the
  // peer's endpoint nor its allowed IPs.
  if (sig.TestType == "probe") {
    HandleCoordinatedProbe(from, peer);
    return;
  }
  // A repeated request during a running test is accepted again without restarting the mode's time
  // or rewriting the allowed IPs. The mode is fetched a second time for the log and may be gone by
  // then, hence the null check.
  if (InActiveTestMode(from)) {
    auto mode = deps_.test_modes->GetTestMode(from);
    logging::Tracef(kArea, "ConnTest re-accept {} (already in {} mode)", EscapeLogText(from, 256),
                    mode ? mode->TestType : "");
    (void)SendConnTestSignal(from, "accept", sig.TestType, "");
    return;
  }
  // A full endpoint wins over a bare listen port; if both are sent, the port is ignored. This runs
  // before the refusals below, so a request that is then rejected can still update the endpoint.
  if (!sig.Endpoint.empty()) {
    UpdatePeerEndpoint(peer, sig.Endpoint);
  } else if (sig.ListenPort > 0) {
    UpdatePeerEndpointFromListenPort(peer, sig.ListenPort);
  }
  if (peer.HasProbe()) {
    logging::Debugf(kArea, "ConnTest reject {}: probe-capable (use probe instead)", EscapeLogText(from, 256));
    reject("probe-capable");
    return;
  }
  if (SelfCloak(cfg) && !peer.HasCloak()) {
    logging::Debugf(kArea, "ConnTest reject {}: cloak-incompatible (selfCloak + peer v{})", EscapeLogText(from, 256),
                    peer.Version);
    reject("cloak-incompatible");
    return;
  }
  if (peer.RelayHost) {
    logging::Debugf(kArea, "ConnTest reject {}: relay host (never bilateral-test)", EscapeLogText(from, 256));
    reject("relay host");
    return;
  }
  // Stays empty when there is no state store or no entry for the peer; the relay and backoff
  // checks are then skipped.
  std::optional<stores::PeerState> state;
  if (deps_.peer_states) {
    auto [st, ok] = deps_.peer_states->GetPeerState(from);
    if (ok) state = st;
  }
  if (state && state->IsActiveRelay) {
    logging::Debugf(kArea, "ConnTest reject {}: active relay (never bilateral-test)", EscapeLogText(from, 256));
    reject("active relay");
    return;
  }
  // A zero time means no wait is set. With the next check at 14:05, a request at 14:00 is refused,
  // and one at exactly 14:05 passes because the comparison is strict.
  if (state && !state->DirectCheckNext.IsZero() && state->DirectCheckNext > Now()) {
    auto f = state->DirectCheckNext.Fields();
    logging::Debugf(kArea, "ConnTest reject {}: direct backoff until {:02}:{:02} (failed {})", EscapeLogText(from, 256),
                    f.hour, f.minute, state->DirectCheckFailed);
    reject("backoff");
    return;
  }
  // The accept goes out only after this succeeds, so the partner does not start testing against a
  // node whose allowed IPs are still closed.
  if (!AcceptBilateralTest(peer, sig.TestType, timing_.test_mode_seconds, sig.VDevIPs)) {
    logging::Tracef(kArea, "ConnTest reject {}: AcceptBilateralTest failed", EscapeLogText(from, 256));
    reject("failed to configure");
    return;
  }
  Nudge(peer.SecureIP);
  logging::Debugf(kArea, "ConnTest accept {}", EscapeLogText(from, 256));
  (void)SendConnTestSignal(from, "accept", sig.TestType, "");
}

// Answers a probe request and starts a probe back at the partner, at most once per cooldown.
// Without a probe hook it refuses.
void Channel::HandleCoordinatedProbe(const std::string& from, const models::Peer& peer) {
  if (!hooks_.ProbePeerHook) {
    (void)SendConnTestSignal(from, "reject", "probe", "no probe support");
    return;
  }
  bool start = false;
  {
    std::lock_guard lk(cooldown_mu_);
    auto now = std::chrono::steady_clock::now();
    auto it = probe_cooldown_.find(from);
    // The check and the new timestamp share one lock, so two simultaneous requests cannot both
    // start a probe. With a cooldown of 10 s, a request at 0 s starts one, a request at 4 s does
    // not and leaves the timestamp alone, and one at 10 s starts the next.
    if (it == probe_cooldown_.end() || now - it->second >= timing_.probe_cooldown) {
      probe_cooldown_[from] = now;
      start = true;
    }
  }
  (void)SendConnTestSignal(from, "accept", "probe", "");
  // The partner has already been sent its accept, so the cooldown limits only our own probing, not
  // its test.
  if (!start) {
    logging::Debugf(kArea, "ConnTest accept {} (coordinated probe, cooldown - not re-probing)",
                    EscapeLogText(from, 256));
    return;
  }
  // Lifts a pending direct-check wait before probing; the store is saved only if the state machine
  // reports true.
  if (deps_.peer_states && stores::ConnectionStateMachine(*deps_.peer_states).ClearDirectCheckWait(from)) {
    deps_.peer_states->Save();
  }
  logging::Debugf(kArea, "ConnTest accept {} (coordinated probe)", EscapeLogText(from, 256));
  // Prefers the single-probe hook and falls back to the general one. Hook and peer are captured by
  // value because peer refers to a local of HandleConnTestRequest, which may return before the
  // task runs.
  auto hook = hooks_.ProbePeerOnceHook ? hooks_.ProbePeerOnceHook : hooks_.ProbePeerHook;
  Spawn([hook, peer](std::stop_token) { hook(peer); });
}

// Responder side of the final step: the requester reports that the test worked, and this node
// commits to direct mode and confirms. If the peer is no longer known, it rejects and reverts
// instead.
void Channel::HandleConnTestSuccess(const std::string& from, const conntest::Signal& sig) {
  logging::Tracef(kArea, "ConnTest success from {} ({})", EscapeLogText(from, 256), EscapeLogText(sig.TestType, 64));
  // No reply is sent here, so a requester whose success arrives after the mode expired waits until
  // its own timeout.
  if (!InActiveTestMode(from)) {
    logging::Tracef(kArea, "ConnTest success ignored from {}: not in test mode", EscapeLogText(from, 256));
    return;
  }
  if (!deps_.config) {
    logging::Tracef(kArea, "ConnTest reject {}: config unavailable", EscapeLogText(from, 256));
    (void)SendConnTestSignal(from, "reject", sig.TestType, "config unavailable");
    RevertToRelay(from);
    return;
  }
  if (!FindPeer(*ConfigSnapshot(), from)) {
    logging::Tracef(kArea, "ConnTest reject {}: unknown peer", EscapeLogText(from, 256));
    (void)SendConnTestSignal(from, "reject", sig.TestType, "unknown peer");
    RevertToRelay(from);
    return;
  }
  // Blocks this handler for the whole delay; the requester's notify timeout has to outlast it.
  SleepFor(timing_.confirm_delay);
  deps_.test_modes->ClearTestMode(from);
  CommitToDirectMode(from, sig.TestType);
  logging::Debugf(kArea, "ConnTest confirm {} ({})", EscapeLogText(from, 256), EscapeLogText(sig.TestType, 64));
  (void)SendConnTestSignal(from, "confirm", sig.TestType, "");
}

// Closes the allowed IPs first, then wakes a waiter if there is one. Both waiting functions treat
// an abort as an unexpected answer and return false at once rather than timing out.
void Channel::HandleConnTestAbort(const std::string& from, const conntest::Signal& sig) {
  logging::Debugf(kArea, "ConnTest abort from {}", EscapeLogText(from, 256));
  RevertToRelay(from);
  NotifyPendingTest(from, sig);
}

// Ends the test mode and writes an empty allowed IPs list for the peer. For an unknown peer only
// the mode is cleared, and a failed write is not reported to the caller.
void Channel::RevertToRelay(const std::string& node_id) {
  if (deps_.test_modes) deps_.test_modes->ClearTestMode(node_id);
  if (auto peer = FindPeer(*ConfigSnapshot(), node_id)) (void)WriteAllowedIPs(*peer, {});
  logging::Debugf(kArea, "Reverted {} to relay mode", node_id);
}

// Without a state store nothing is recorded, and HandleConnTestSuccess still sends its confirm.
void Channel::CommitToDirectMode(const std::string& node_id, const std::string& test_type) {
  if (!deps_.peer_states) return;
  (void)stores::ConnectionStateMachine(*deps_.peer_states).CommitTested(node_id, test_type);
  deps_.peer_states->Save();
}

// Opens the peer's allowed IPs for the test period. It repeats the relay refusals of
// HandleConnTestRequest, so they hold for any caller. Returns true only once the allowed IPs are
// written.
bool Channel::AcceptBilateralTest(const models::Peer& peer, const std::string& test_type, int seconds,
                                  std::string_view vdev_ips) {
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  if (SelfRelayHost(cfg)) {
    logging::Debugf(kArea, "AcceptBilateralTest: refusing (self is relay host)");
    return false;
  }
  if (peer.RelayHost) {
    logging::Debugf(kArea, "AcceptBilateralTest: refusing {} (relay host)", peer.Name);
    return false;
  }
  if (deps_.peer_states) {
    auto [st, ok] = deps_.peer_states->GetPeerState(peer.NodeID);
    if (ok && st.IsActiveRelay) {
      logging::Debugf(kArea, "AcceptBilateralTest: refusing {} (active relay)", peer.Name);
      return false;
    }
  }
  if (!deps_.test_modes) return false;
  // The mode is recorded before the allowed IPs are opened, and cleared again below if that write
  // fails.
  deps_.test_modes->SetTestMode(peer.NodeID, test_type, seconds, peer.GUID);
  deps_.test_modes->StoreRoutingState(peer.NodeID, test_type);

  // The peer's own address is always in the list; offered virtual device addresses only add to it.
  std::vector<IPPrefix> nets = ParseIPList(peer.SecureIP);
  if (!vdev_ips.empty()) {
    // Only single addresses of the partner's own virtual devices: anything
    // else would let one peer pull another's (or a whole network's) traffic.
    std::vector<IPAddr> own;
    if (peer.VirtualDevices) {
      for (const auto& v : *peer.VirtualDevices) {
        if (auto a = IPAddr::TryParse(v.SecureIP)) own.push_back(*a);
      }
    }
    for (const auto& n : ParseIPList(vdev_ips)) {
      bool allowed = n.IsSingleIP() && n.addr().Is4() && std::find(own.begin(), own.end(), n.addr()) != own.end();
      if (!allowed) {
        logging::Warnf(kArea, "AcceptBilateralTest: {} offered {}, not one of its virtual devices; dropped",
                       peer.Name, n.String());
        continue;
      }
      nets.push_back(n);
    }
  }
  if (auto s = WriteAllowedIPs(peer, nets); !s) {
    deps_.test_modes->ClearTestMode(peer.NodeID);
    logging::Errorf(kArea, "AcceptBilateralTest: failed to set AllowedIPs: {}", s.error().text());
    return false;
  }
  logging::Debugf(kArea, "AcceptBilateralTest: configured {} for {} test", peer.Name, test_type);
  return true;
}

// There is one slot per node. A second registration replaces the first, whose waiter then receives
// no further signals and runs into its timeout.
std::shared_ptr<Slot<conntest::Signal>> Channel::RegisterPending(const std::string& node_id) {
  auto slot = std::make_shared<Slot<conntest::Signal>>();
  std::lock_guard lk(pending_mu_);
  pending_tests_[node_id] = slot;
  return slot;
}

// Erases only the caller's own slot. If a later call has replaced it, that newer entry must stay,
// or its answer would be lost.
void Channel::UnregisterPending(const std::string& node_id, const std::shared_ptr<Slot<conntest::Signal>>& slot) {
  std::lock_guard lk(pending_mu_);
  if (auto it = pending_tests_.find(node_id); it != pending_tests_.end() && it->second == slot) {
    pending_tests_.erase(it);
  }
}

// Requester side: sends the request and blocks for up to the timeout. True means the test may go
// ahead, not that a direct path works; NotifyTestSuccess reports that later.
bool Channel::RequestBilateralTest(const std::string& node_id, const std::string& test_type, Duration timeout) {
  logging::Tracef(kArea, "RequestBilateralTest: {} ({})", node_id, test_type);
  if (!IsConnected()) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - not connected", node_id);
    return false;
  }
  // This node has already accepted the partner's own request, so the test is open here and no
  // second exchange is needed.
  if (InActiveTestMode(node_id)) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - already responding", node_id);
    return true;
  }
  if (!deps_.config) return false;
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  auto found = FindPeer(cfg, node_id);
  if (!found) {
    logging::Tracef(kArea, "RequestBilateralTest: {} not found", node_id);
    return false;
  }
  models::Peer peer = *found;
  // Registered before sending, so an answer that arrives at once still finds its slot.
  auto slot = RegisterPending(node_id);
  // Unregisters on every return path below. Keeping the ID as a reference is fine because node_id
  // outlives this local.
  struct Cleanup {
    Channel* c;
    const std::string& id;
    std::shared_ptr<Slot<conntest::Signal>> slot;
    ~Cleanup() { c->UnregisterPending(id, slot); }
  } cleanup{this, node_id, slot};

  std::string vdevs;
  if (deps_.devices) {
    for (const auto& d : deps_.devices->GetDevices()) {
      if (d.SecureIP.empty()) continue;
      if (!vdevs.empty()) vdevs += ",";
      vdevs += d.SecureIP;
    }
  }
  conntest::Signal req{.Type = "request", .TestType = test_type, .GUID = cfg.GUID, .Endpoint = PublicEndpoint(cfg),
                       .VDevIPs = vdevs};
  if (auto s = SendRawViaDaemon(node_id, jsonfields::Dump(jsonfields::ToJson(req)), ""); !s) {
    logging::Tracef(kArea, "RequestBilateralTest: {} - send error: {}", node_id, s.error().text());
    return false;
  }
  auto answer = slot->Wait(timeout);
  if (!answer) {
    logging::Tracef(kArea, "RequestBilateralTest: {} timeout", node_id);
    return false;
  }
  // An accept with the wrong GUID is not trusted: it falls through to the unexpected case and
  // returns false.
  if (answer->Type == "accept" && answer->GUID == peer.GUID) {
    logging::Tracef(kArea, "RequestBilateralTest: {} accepted", node_id);
    if (!answer->Endpoint.empty()) {
      UpdatePeerEndpoint(peer, answer->Endpoint);
    } else if (answer->ListenPort > 0) {
      UpdatePeerEndpointFromListenPort(peer, answer->ListenPort);
    }
    return true;
  }
  if (answer->Type == "reject") {
    logging::Tracef(kArea, "RequestBilateralTest: {} rejected ({})", node_id, answer->Reason);
    return false;
  }
  logging::Tracef(kArea, "RequestBilateralTest: {} unexpected {}", node_id, answer->Type);
  return false;
}

// Requester side of the final step. It uses the same slot map as RequestBilateralTest, so the two
// must not wait on one node at the same time. Only a confirm gives true; a timeout does not prove
// that the partner has not committed.
bool Channel::NotifyTestSuccess(const std::string& node_id, const std::string& test_type) {
  logging::Tracef(kArea, "NotifyTestSuccess: {} ({})", node_id, test_type);
  if (!IsConnected()) return false;
  auto slot = RegisterPending(node_id);
  struct Cleanup {
    Channel* c;
    const std::string& id;
    std::shared_ptr<Slot<conntest::Signal>> slot;
    ~Cleanup() { c->UnregisterPending(id, slot); }
  } cleanup{this, node_id, slot};
  if (auto s = SendConnTestSignal(node_id, "success", test_type, ""); !s) {
    logging::Tracef(kArea, "NotifyTestSuccess: {} - send error: {}", node_id, s.error().text());
    return false;
  }
  auto answer = slot->Wait(timing_.notify_timeout);
  if (!answer) {
    logging::Tracef(kArea, "NotifyTestSuccess: {} timeout", node_id);
    return false;
  }
  if (answer->Type == "confirm") {
    logging::Tracef(kArea, "NotifyTestSuccess: {} confirmed", node_id);
    return true;
  }
  if (answer->Type == "reject") {
    logging::Tracef(kArea, "NotifyTestSuccess: {} rejected ({})", node_id, answer->Reason);
    return false;
  }
  logging::Tracef(kArea, "NotifyTestSuccess: {} unexpected {}", node_id, answer->Type);
  return false;
}

// Changes the caller's copy of the peer, then passes it to WritePeer and the proxy hook. Text that
// fails the endpoint check leaves everything as it was.
void Channel::UpdatePeerEndpoint(models::Peer& peer, const std::string& endpoint) {
  if (endpoint.empty()) return;
  // The text came from another node: only an address and port another node
  // could dial, re-printed.
  auto canonical = peerplan::SignalledEndpoint(endpoint);
  if (!canonical) {
    logging::Debugf(kArea, "Ignoring endpoint {:?} for {}: {}", endpoint, peer.Name, canonical.error().text());
    return;
  }
  logging::Debugf(kArea, "Updating {} endpoint from {} to {}", peer.Name, peer.Endpoint, *canonical);
  // A fact of the peer's connection, not of its configuration: the state
  // machine keeps it while the central service's endpoint for the peer
  // stays the one it replaces, and the peer plan uses it.
  if (deps_.peer_states != nullptr &&
      stores::ConnectionStateMachine(*deps_.peer_states)
          .RecordLearnedEndpoint(peer.NodeID, peer.GUID, *canonical, peer.Endpoint)) {
    deps_.peer_states->Save();
  }
  // Must follow the state machine call, which needs both the old endpoint and the new one; the
  // move leaves canonical unusable afterwards.
  peer.Endpoint = std::move(*canonical);
  WritePeer(peer);
  if (hooks_.UpdateProxyEndpointHook) hooks_.UpdateProxyEndpointHook(peer);
}

// Combines the port with an address already known for the peer, then goes through the same check
// and update as a full endpoint.
void Channel::UpdatePeerEndpointFromListenPort(models::Peer& peer, int64_t port) {
  std::string endpoint = peerplan::ListenPortEndpoint(peer, port);
  if (endpoint.empty()) {
    logging::Debugf(kArea, "Cannot update endpoint for {}: no known IP", peer.Name);
    return;
  }
  UpdatePeerEndpoint(peer, endpoint);
}

}  // namespace palvenor::signal
