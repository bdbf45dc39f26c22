// The one-sided and two-sided (bilateral) tests of peers that cannot answer
// path probes, and the coordination of a two-sided test with the peer, over
// signalling when the peer is new enough, else over its host API.
#include <string_view>
#include <thread>

#include "intern/connectivity/connectivity_tester.h"
#include "intern/connectivity/identity_check.h"
#include "intern/logging/logging.h"
#include "intern/apiserver/conntest_client.h"

namespace palvenor::connectivity {
namespace {

// A port of 0 means that the peer has none set, and 51820 is used in its place.
int64_t HostAPIPort(const models::Peer& peer) { return peer.HostIDPort != 0 ? peer.HostIDPort : 51820; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// A version that does not parse counts as not capable, so a peer with an empty or odd version text
// gets the one-sided test.
bool isBilateralCapable(const models::Peer& peer) { return VersionAtLeast(peer.Version, kBilateralVersion); }

bool isSignalCapable(const models::Peer& peer) { return VersionAtLeast(peer.Version, kSignalVersion); }

// An empty list also turns the keepalive off, because the last argument is no_keepalive.
Status ConnectivityTester::writeAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  // A failed write is logged by the WireGuard layer; the identity check that
  // follows tells whether the path works.
  return ops_->set_allowed_ips(peer, nets, nets.empty());
}

// Passes only for a host that identifies itself as this peer, so the GUID goes along with the
// address. The address is a parameter of its own, which lets a caller check the peer at another
// address than its SecureIP.
bool ConnectivityTester::identity(const models::Peer& peer, const std::string& address) {
  return checkTunnelIdentity(address, HostAPIPort(peer), peer.GUID, peer.Name, kHTTPIDTimeout, *ops_);
}

// One-sided test: writes the list, then checks the peer's identity at its tunnel address with no
// settle wait between. The list stays written whatever the result, so putting an earlier one back
// is up to the caller.
bool ConnectivityTester::TestWithAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  (void)writeAllowedIPs(peer, nets);
  // With an empty list there is no direct path to wake, so no ping is sent.
  if (!nets.empty()) ops_->tunnel_ping(peer.SecureIP);
  return identity(peer, peer.SecureIP);
}

// Direct test in which both ends switch together when the peer can do so. A coordinated test
// passes only when the identity check and the success notice both pass; an uncoordinated one rests
// on the identity check alone. As in TestWithAllowedIPs, the written list is left in place on
// failure.
bool ConnectivityTester::TestDirectWithBilateral(const models::Peer& peer, const std::vector<IPPrefix>& nets) {
  if (!isBilateralCapable(peer)) {
    logging::Tracef(kConnArea, "{} - peer doesn't support bilateral, using unilateral test", peer.Name);
    return TestWithAllowedIPs(peer, nets);
  }
  logging::Tracef(kConnArea, "{} - coordinating bilateral direct test", peer.Name);
  // The peer is asked before this side writes its own list, so the request still travels over the
  // path that was in use until now.
  bool coordinated = coordWithPeer("direct", kBilateralSeconds, peer, *ops_);
  if (!coordinated) logging::Debugf(kConnArea, "{} - bilateral coordination failed, using unilateral test", peer.Name);
  (void)writeAllowedIPs(peer, nets);
  ops_->tunnel_ping(peer.SecureIP);
  // The wait depends on whether the peer agreed: 5 s for a coordinated test and 2.5 s when this
  // side goes alone.
  ops_->sleep(coordinated ? kBilateralSettle : kUnilateralSettle);
  bool ok = identity(peer, peer.SecureIP);
  // Without coordination the peer is in no test window, so there is no success to report to it.
  if (!ok || !coordinated) return ok;
  if (!notifyTestSuccess("direct", peer, *ops_)) {
    logging::Debugf(kConnArea, "{} - peer did not confirm direct test", peer.Name);
    return false;
  }
  logging::Tracef(kConnArea, "{} - bilateral direct test succeeded, peer confirmed", peer.Name);
  return true;
}

// Returns true only when the peer has agreed to the test. The version is checked here as well as
// in TestDirectWithBilateral, since this function can be called on its own.
bool coordWithPeer(const std::string& test_type, int duration, const models::Peer& peer, const ConnOps& ops) {
  if (!isBilateralCapable(peer)) {
    logging::Tracef(kConnArea, "{} - peer version {} does not support bilateral testing", peer.Name, peer.Version);
    return false;
  }
  if (isSignalCapable(peer) && ops.signal_connected()) {
    logging::Tracef(kConnArea, "{} - attempting bilateral coordination via signal", peer.Name);
    // The peer applies its own window; the request carries no duration.
    if (ops.request_bilateral(peer.NodeID, test_type, kCoordinationWait)) {
      logging::Tracef(kConnArea, "{} - bilateral coordination via signal succeeded", peer.Name);
      return true;
    }
    logging::Tracef(kConnArea, "{} - signal coordination failed, trying REST fallback", peer.Name);
  }
  // Reached when the peer is too old for signalling, when the channel is down and when the request
  // over signalling was refused.
  return coordWithPeerREST(test_type, duration, peer, ops);
}

bool coordWithPeerREST(const std::string& test_type, int duration, const models::Peer& peer, const ConnOps& ops) {
  // The shared pointer must stay in scope as long as cfg, which is a reference into the snapshot
  // it holds.
  const std::shared_ptr<const models::Config> snap = ops.config();
  const models::Config& cfg = *snap;
  std::string address = peer.SecureIP;
  // A local test asks the peer at its LAN address when one is known; other tests, and peers
  // without a LocalIP, use the tunnel address.
  if (test_type == "local" && !peer.LocalIP.empty()) address = peer.LocalIP;
  logging::Tracef(kConnArea, "{} - requesting bilateral {} test (duration: {}s) to {}", peer.Name, test_type, duration,
                  address);
  // The peer's answer comes back over the direct path it switches to, so
  // give WireGuard a reason to make a handshake meanwhile.
  std::jthread ping;
  // The ping has its own thread because EnableTest blocks this one. The thread borrows ops and
  // peer by reference, which holds because a jthread joins when it is destroyed: no return below
  // leaves it running, but each return also waits for the ping call to end.
  if (test_type == "direct") ping = std::jthread([&] { ops.tunnel_ping(peer.SecureIP); });
  int port = static_cast<int>(HostAPIPort(peer));
  auto res = apiserver::EnableTest(address, port, cfg.NodeID, cfg.GUID, test_type, duration);
  if (!res.ok()) {
    // The error text only picks the log line; every branch ends in the same false.
    std::string err = res.error->text();
    if (Contains(err, "i/o timeout") || Contains(err, "context deadline exceeded") ||
        Contains(err, "request timed out")) {
      logging::Tracef(kConnArea, "{} - bilateral coordination timeout (peer may not support it)", peer.Name);
    } else if (Contains(err, "connection refused") || Contains(err, "Couldn't connect")) {
      logging::Tracef(kConnArea, "{} - connection refused on port {}", peer.Name, port);
    } else if (Contains(err, "older software without bilateral testing support")) {
      logging::Tracef(kConnArea, "{} - peer running older version, falling back to unilateral", peer.Name);
    } else {
      logging::Tracef(kConnArea, "{} - cannot coordinate bilateral testing: {}", peer.Name, err);
    }
    return false;
  }
  const auto& resp = *res.response;
  // Checked before the status, so that an "accepted" from another node that answers at this
  // address does not count as the peer's consent.
  if (resp.GUID != peer.GUID) {
    logging::Warnf(kConnArea, "{} - SECURITY: Response GUID mismatch! Expected {}, got {}", peer.Name, peer.GUID,
                   resp.GUID);
    return false;
  }
  if (resp.Status == "accepted") {
    logging::Tracef(kConnArea, "{} - bilateral coordination succeeded", peer.Name);
    return true;
  }
  logging::Tracef(kConnArea, "{} - bilateral coordination failed: {}", peer.Name, resp.Message);
  return false;
}

// Tells the peer that the test passed. Only the signalling way can turn the result into a failure;
// over the host API the outcome is logged and the answer is true.
bool notifyTestSuccess(const std::string& test_type, const models::Peer& peer, const ConnOps& ops) {
  if (!isSignalCapable(peer) || !ops.signal_connected()) {
    // Older peers only hear of it; the test has passed either way.
    notifyTestSuccessREST(test_type, peer, ops);
    return true;
  }
  logging::Tracef(kConnArea, "{} - sending {} test success via signal", peer.Name, test_type);
  if (ops.notify_success(peer.NodeID, test_type)) {
    logging::Tracef(kConnArea, "{} - peer confirmed {} connection", peer.Name, test_type);
    return true;
  }
  logging::Tracef(kConnArea, "{} - peer did not confirm, reverting", peer.Name);
  return false;
}

// Reports the success by ending the test on the peer, with the same test type that was enabled
// before. It always goes to the tunnel address, also for a local test. Errors and a wrong GUID are
// logged and not passed on.
void notifyTestSuccessREST(const std::string& test_type, const models::Peer& peer, const ConnOps& ops) {
  const std::shared_ptr<const models::Config> snap = ops.config();
  const models::Config& cfg = *snap;
  logging::Tracef(kConnArea, "{} - sending {} test success notification to {}", peer.Name, test_type, peer.SecureIP);
  auto res = apiserver::DisableTest(peer.SecureIP, static_cast<int>(HostAPIPort(peer)), cfg.NodeID, cfg.GUID, test_type);
  if (!res.ok()) {
    logging::Tracef(kConnArea, "{} - failed to notify success: {}", peer.Name, *res.error);
    return;
  }
  if (res.response->GUID != peer.GUID) {
    logging::Warnf(kConnArea, "{} - SECURITY: Success notification GUID mismatch! Expected {}, got {}", peer.Name,
                   peer.GUID, res.response->GUID);
    return;
  }
  logging::Tracef(kConnArea, "{} - success notification sent: {}", peer.Name, res.response->Status);
}

}  // namespace palvenor::connectivity
