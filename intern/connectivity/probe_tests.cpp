// Probe-based direct and local tests: a path to a peer is proven with a
// probe exchange of the connection proxy (a pong with the same nonce and the
// peer's GUID) before the peer's direct list is committed as its allowed
// IPs; the internet paths are then verified through the tunnel.
#include <chrono>

#include "intern/connectivity/connectivity_tester.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"

namespace palvenor::connectivity {
namespace {

bool HoldsAddress(const wireguard::DevicePeer& wg, const std::string& ip) {
  for (const auto& n : wg.allowed_ips) {
    if (n.addr().String() == ip) return true;
  }
  return false;
}

// The log lines of one tunnel verification.
struct VerifyLines {
  // These are format strings resolved at run time, so the compiler does not check their
  // placeholders. The two passed lines receive the peer's name alone; retrying and failed also
  // receive the handshake age.
  const char* passed;
  const char* retrying;
  const char* passed_retry;
  const char* failed;
};

constexpr VerifyLines kDirectLines = {
    "{} - probe + tunnel test passed",
    "{} - probe passed, tunnel not ready (wg hs={}), retrying after settle",
    "{} - probe + tunnel test passed (retry)",
    "{} - probe passed but tunnel still not ready after retry (wg hs={})",
};
// Used where the probed endpoint was given by the caller, so the log shows which of the two tests
// ran. The tests match parts of these texts.
constexpr VerifyLines kEndpointLines = {
    "{} - probe: server endpoint + tunnel test passed",
    "{} - probe: endpoint confirmed, tunnel not ready (wg hs={}), retrying after settle",
    "{} - probe: server endpoint + tunnel test passed (retry)",
    "{} - probe: endpoint confirmed but tunnel still not ready after retry (wg hs={})",
};

}  // namespace

std::vector<std::string> localProbeEndpoints(const std::string& local, const std::string& observed) {
  auto l = SplitHostPort(local);
  if (!l) return {local};
  auto o = SplitHostPort(observed);
  if (!o) return {local};
  if (l->first == o->first && local != observed) return {local, observed};
  return {local};
}

// Sends one probe and waits for its answer. Callers must check send_error first and then received,
// because result is filled in only when an answer arrived.
ConnectivityTester::Exchange ConnectivityTester::exchange(const ProbeProxyOps& proxy, const models::Peer& peer,
                                                          const std::string& endpoint,
                                                          const connproxy::ProbeNonce& nonce, Duration wait) {
  Exchange ex;
  auto waiters = ops_->probe_waiters();
  if (!waiters) {
    ex.send_error = Error("probe dispatcher not running");
    return ex;
  }
  // The waiter is registered before the send because the pong can arrive before SendProbe returns.
  // Without an entry for its nonce it would be treated as an unmatched result.
  auto waiter = waiters->Register(nonce);
  if (auto st = proxy.SendProbe(endpoint, nonce, peer.GUID); !st) {
    // A failed send has no pong to wait for, so the entry is removed from the table before
    // returning.
    waiter.Cancel();
    ex.send_error = st.error();
    return ex;
  }
  // Waiting goes through the operations so that tests can run it in virtual time.
  auto [result, received] = ops_->wait_probe(waiter, wait);
  ex.received = received;
  ex.result = std::move(result);
  return ex;
}

void ConnectivityTester::commit(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  (void)writeAllowedIPs(peer, ops_->relay_subnet(peer, nets));
}

namespace {

// Tunnel verification after a commit: a ping, the settle time, the check,
// and once more after another settle when it failed.
template <typename Identity>
bool VerifyTunnel(const ConnOps& ops, const models::Peer& peer, const VerifyLines& lines, Identity&& identity) {
  // The ping puts traffic on the new route, which makes WireGuard begin a handshake if it has no
  // session. The settle time then gives that handshake a chance to finish before the check.
  ops.tunnel_ping(peer.SecureIP);
  ops.sleep(kSettleWait);
  if (identity()) {
    logging::Debugf(kConnArea, fmt::runtime(lines.passed), peer.Name);
    return true;
  }
  logging::Debugf(kConnArea, fmt::runtime(lines.retrying), peer.Name, ops.handshake_age(peer.PublicKey));
  // A slow handshake gets one more settle period, so a dead tunnel costs two of them, 10 s in the
  // tests. On failure the committed addresses stay, and the caller has to move on from there.
  ops.sleep(kSettleWait);
  if (identity()) {
    logging::Debugf(kConnArea, fmt::runtime(lines.passed_retry), peer.Name);
    return true;
  }
  logging::Debugf(kConnArea, fmt::runtime(lines.failed), peer.Name, ops.handshake_age(peer.PublicKey));
  return false;
}

}  // namespace

// Probes a single endpoint and changes the device only after the peer itself has answered. The
// checks run from cheap to expensive, and the failures after the proxy check each log their own
// reason.
bool ConnectivityTester::TestDirectWithProbe(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  auto proxy = ops_->proxy();
  if (!proxy) return false;
  auto [key, candidates] = proxy->GetPeerCandidates(peer.GUID);
  // The first candidate is preferred, and the proxy's registered endpoint serves when there are
  // none. Further candidates are left to probeAllCandidates.
  std::string endpoint = candidates.empty() ? proxy->GetEndpointByGUID(peer.GUID) : candidates.front();
  if (endpoint.empty()) {
    logging::Debugf(kConnArea, "{} - probe: no endpoint in proxy for GUID {}", peer.Name, peer.GUID);
    return false;
  }
  // A new nonce for each exchange keeps a late pong from an earlier probe from being taken as the
  // answer to this one.
  auto nonce = ops_->nonce();
  logging::Tracef(kConnArea, "{} - probe: sending to {} (nonce={})", peer.Name, endpoint, NonceText(nonce));
  auto ex = exchange(*proxy, peer, endpoint, nonce, kProbeWait);
  if (ex.send_error) {
    logging::Debugf(kConnArea, "{} - probe: send failed: {}", peer.Name, *ex.send_error);
    return false;
  }
  if (!ex.received) {
    logging::Debugf(kConnArea, "{} - probe: timeout (no pong from {})", peer.Name, endpoint);
    return false;
  }
  if (!ex.result.success) {
    logging::Debugf(kConnArea, "{} - probe: failed from {}", peer.Name, endpoint);
    return false;
  }
  // Another node behind the same public address can answer, so the GUID must match. The test for
  // an empty GUID is needed because two empty ones would compare equal and prove nothing.
  if (ex.result.guid != peer.GUID || peer.GUID.empty()) {
    logging::Debugf(kConnArea, "{} - probe: GUID mismatch (got {}, want {}) - likely shared NAT", peer.Name,
                    ex.result.guid, peer.GUID);
    return false;
  }
  // The peer's address is already routed to it, so nothing is written. A handshake up to 240 s old
  // is proof enough; at 241 s, or with no handshake, one tunnel check decides, without a settle
  // time or retry.
  if (auto wg = ops_->wg_peer(peer.PublicKey); wg && HoldsAddress(*wg, peer.SecureIP)) {
    Time hs = wg->last_handshake;
    // A zero time means that no handshake took place. It gets the longest possible age so that it
    // cannot pass for a fresh one.
    Duration age = hs.IsZero() ? Duration::max() : Now().Sub(hs);
    if (!hs.IsZero() && age <= kFreshHandshake) {
      logging::Debugf(kConnArea, "{} - probe ok, handshake fresh ({} ago), keeping direct", peer.Name,
                      Duration(std::chrono::round<std::chrono::seconds>(age)));
      return true;
    }
    if (!identity(peer, peer.SecureIP)) {
      logging::Debugf(kConnArea, "{} - probe ok but handshake stale and tunnel test failed (existing /32)", peer.Name);
      return false;
    }
    logging::Debugf(kConnArea, "{} - probe + tunnel test passed (existing /32)", peer.Name);
    return true;
  }
  logging::Debugf(kConnArea, "{} - probe: direct confirmed (rtt={}), committing /32", peer.Name, ex.result.rtt);
  commit(peer, nets);
  return VerifyTunnel(*ops_, peer, kDirectLines, [&] { return identity(peer, peer.SecureIP); });
}

// Like the test above, but for an endpoint that the proxy may not be using yet. There is no
// shortcut for an existing /32, since that may rest on a different endpoint: a proven one is
// roamed to, committed and verified.
bool ConnectivityTester::TestDirectWithProbeEndpoint(const models::Peer& peer, const std::vector<IPPrefix>& nets,
                                                     const std::string& endpoint) {
  auto proxy = ops_->proxy();
  if (!proxy) return false;
  auto nonce = ops_->nonce();
  logging::Tracef(kConnArea, "{} - probe: sending to server endpoint {} (nonce={})", peer.Name, endpoint,
                  NonceText(nonce));
  auto ex = exchange(*proxy, peer, endpoint, nonce, kProbeWait);
  if (ex.send_error) {
    logging::Debugf(kConnArea, "{} - probe: send to {} failed: {}", peer.Name, endpoint, *ex.send_error);
    return false;
  }
  if (!ex.received) {
    logging::Debugf(kConnArea, "{} - probe: timeout (no pong from server endpoint {})", peer.Name, endpoint);
    return false;
  }
  if (!ex.result.success || ex.result.guid != peer.GUID || peer.GUID.empty()) return false;
  logging::Debugf(kConnArea, "{} - probe: server endpoint {} confirmed (rtt={}), roaming", peer.Name, endpoint,
                  ex.result.rtt);
  // Resolved before anything is changed, so an address that cannot be used leaves both the proxy
  // and the device as they were.
  auto addr = connproxy::WireAddr::Resolve(endpoint);
  if (!addr) {
    logging::Warnf(kConnArea, "{} - probe: resolve {}: {}", peer.Name, endpoint, "not an IPv4 address and port");
    return false;
  }
  // The proxy is pointed at the proven endpoint before the allowed IPs send traffic to this peer,
  // so the verification ping already takes the new path. A failed verification undoes neither
  // step.
  proxy->RoamPeer(peer.GUID, *addr);
  commit(peer, nets);
  return VerifyTunnel(*ops_, peer, kEndpointLines, [&] { return identity(peer, peer.SecureIP); });
}

bool ConnectivityTester::TestLocalWithProbe(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  auto proxy = ops_->proxy();
  if (!proxy) return false;
  auto targets = localProbeEndpoints(peer.LocalEndpoint, proxy->GetObservedEndpoint(peer.GUID));
  std::optional<connproxy::ProbeResult> got;
  for (int i = 1; i <= kLocalProbeAttempts && !got; ++i) {
    // Attempts rotate through the targets: with two of them, three attempts go to the first, the
    // second and the first again.
    const std::string& target = targets[static_cast<size_t>(i - 1) % targets.size()];
    auto nonce = ops_->nonce();
    logging::Tracef(kConnArea, "{} - probe local: sending to {} (nonce={}, attempt {})", peer.Name, target,
                    NonceText(nonce), i);
    auto ex = exchange(*proxy, peer, target, nonce, kLocalProbeWait);
    // A send error ends the test at once, without using up the remaining attempts; only silence
    // leads to another try.
    if (ex.send_error) {
      logging::Debugf(kConnArea, "{} - probe local: send failed: {}", peer.Name, *ex.send_error);
      return false;
    }
    // An answer ends the loop even if it reports failure or comes from another node. It is judged
    // once, after the loop.
    if (ex.received) got = std::move(ex.result);
  }
  if (!got) {
    logging::Debugf(kConnArea, "{} - probe local: timeout ({} attempts)", peer.Name, kLocalProbeAttempts);
    return false;
  }
  if (!got->success || got->guid != peer.GUID || peer.GUID.empty()) return false;
  logging::Debugf(kConnArea, "{} - probe: local confirmed (rtt={}), committing /32", peer.Name, got->rtt);
  // There is no tunnel check here, unlike on the internet paths: the probe answer alone counts as
  // proof.
  commit(peer, nets);
  return true;
}

// Tries the first endpoint in full and then the other candidates one by one until one passes. A
// candidate that answers but fails its tunnel check counts as failed too, so the search goes on,
// with its commit left in place until a later one replaces it.
bool ConnectivityTester::probeAllCandidates(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  if (TestDirectWithProbe(peer, nets)) return true;
  auto proxy = ops_->proxy();
  // A peer with a public endpoint gets just the first test.
  if (!peer.PublicEndpoint.empty() || !proxy) return false;
  auto [key, candidates] = proxy->GetPeerCandidates(peer.GUID);
  // Starts at 1 because the test above has already used the front entry.
  for (size_t i = 1; i < candidates.size(); ++i) {
    logging::Debugf(kConnArea, "{} - coordinated probe: trying candidate {}", peer.Name, candidates[i]);
    if (TestDirectWithProbeEndpoint(peer, nets, candidates[i])) return true;
  }
  return false;
}

}  // namespace palvenor::connectivity
