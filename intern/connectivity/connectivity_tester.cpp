/*
 * Decides which path reaches one peer, preferring the local network, then a direct path, then the
 * relay. RunTests sends the peer down one of two routes: probePath when a proxy exists and the
 * peer answers probes, legacyPath otherwise. probePath tries new paths first and falls back on
 * testCurrentConfig, which judges what the device already holds. legacyPath works the other way
 * round: it checks the tunnel as it stands, and moves on to tests that rewrite the allowed IPs
 * only when that does not settle the answer. Configuration, device entries and stored peer state
 * are all read through ops_ at the moment they are needed.
 */
#include "intern/connectivity/connectivity_tester.h"

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "pkg/conntest/conntest.h"

namespace palvenor::connectivity {
namespace {

std::string ClockText(Time t, bool seconds) {
  auto f = t.Fields();
  if (seconds) return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
  return fmt::format("{:02}:{:02}", f.hour, f.minute);
}

bool HoldsAddress(const wireguard::DevicePeer& wg, const std::string& ip) {
  for (const auto& n : wg.allowed_ips) {
    if (n.addr().String() == ip) return true;
  }
  return false;
}

// A zero time means that no check is scheduled, so it never counts as future; a time equal to now
// does not either.
bool InFuture(Time t) { return !t.IsZero() && t.Sub(Now()) > Duration(0); }

}  // namespace

bool ConnectivityTester::isOnLocalNetwork(const models::Peer& peer) {
  if (peer.LocalIP.empty()) return false;
  // The shared pointer must outlive cfg, which is only a reference into the snapshot.
  const std::shared_ptr<const models::Config> snap = ops_->config();
  const models::Config& cfg = *snap;
  if (!cfg.Wireguard.Self || cfg.Wireguard.Self->LocalIP.empty()) return false;
  return hostnet::SameRFC1918Class(peer.LocalIP, cfg.Wireguard.Self->LocalIP);
}

TestResult ConnectivityTester::RunTests(const models::Peer& peer) {
  if (ops_->proxy().has_value() && peer.HasProbe()) return probePath(peer);
  return legacyPath(peer);
}

TestResult ConnectivityTester::probePath(const models::Peer& peer) {
  // During back-off no new path is probed, but the existing setup is still judged, so a direct
  // path that already works is kept.
  if (auto st = ops_->peer_state(peer.NodeID); st && InFuture(st->DirectCheckNext)) {
    logging::Debugf(kConnArea, "{} - probe backoff until {}, skipping direct test (failed={})", peer.Name,
                    ClockText(st->DirectCheckNext, true), st->DirectCheckFailed);
    return testCurrentConfig(peer);
  }
  auto nets = DirectList(peer);
  if (isOnLocalNetwork(peer) && !peer.LocalEndpoint.empty() && TestLocalWithProbe(peer, nets)) {
    return {.local = true};
  }
  if (TestDirectWithProbe(peer, nets)) return {.direct = true};
  if (peer.PublicEndpoint.empty()) {
    if (auto proxy = ops_->proxy()) {
      auto [key, candidates] = proxy->GetPeerCandidates(peer.GUID);
      // Starts at 1 because the first candidate was already probed by TestDirectWithProbe when the
      // peer has no public endpoint.
      for (size_t i = 1; i < candidates.size(); ++i) {
        logging::Debugf(kConnArea, "{} - trying candidate endpoint {}", peer.Name, candidates[i]);
        if (TestDirectWithProbeEndpoint(peer, nets, candidates[i])) return {.direct = true};
        logging::Debugf(kConnArea, "{} - candidate endpoint {} failed", peer.Name, candidates[i]);
      }
    }
  }
  // The cheap conditions come first, so the peer is asked, and up to kCoordinationWait spent, only
  // when it can answer and this tester may ask.
  if (conntest::Has(peer.Capabilities, "coprobe") && !suppressCoprobe && ops_->signal_connected()) {
    if (ops_->request_bilateral(peer.NodeID, "probe", kCoordinationWait)) {
      logging::Debugf(kConnArea, "{} - coordinated probe accepted, re-probing", peer.Name);
      if (probeAllCandidates(peer, nets)) return {.direct = true};
    }
  }
  logging::Tracef(kConnArea, "{} - probe failed, skipping bilateral (probe-capable)", peer.Name);
  return testCurrentConfig(peer);
}

TestResult ConnectivityTester::testCurrentConfig(const models::Peer& peer) {
  auto wg = ops_->wg_peer(peer.PublicKey);
  if (wg && !peer.SecureIP.empty() && HoldsAddress(*wg, peer.SecureIP)) {
    Time hs = wg->last_handshake;
    // A recent handshake is proof enough, so no identity check is sent. The zero test must come
    // first, since zero stands for "never" and not for an age.
    if (!hs.IsZero() && Now().Sub(hs) <= kFreshHandshake) return {.direct = true};
    if (identity(peer, peer.SecureIP)) return {.direct = true};
    // Only a tunnel that never had a handshake gets a ping, a settle wait and a second check. A
    // stale one has been up before and goes straight to the revert.
    if (hs.IsZero()) {
      logging::Debugf(kConnArea, "{} - /32 set, tunnel not ready (wg hs=never), retrying after settle", peer.Name);
      ops_->tunnel_ping(peer.SecureIP);
      ops_->sleep(kSettleWait);
      if (identity(peer, peer.SecureIP)) return {.direct = true};
    }
    logging::Debugf(kConnArea, "{} - direct broken with /32 (handshake stale), reverting to relay", peer.Name);
    (void)writeAllowedIPs(peer, ops_->relay_subnet(peer, {}));
  }
  // The relay is not tested here: the answer rests on IsOnline alone, so an offline peer yields
  // all false.
  return {.relay = peer.IsOnline()};
}

TestResult ConnectivityTester::legacyPath(const models::Peer& peer) {
  bool relay_works = false;
  logging::Tracef(kConnArea, "{} - testing current tunnel config", peer.Name);
  if (identity(peer, peer.SecureIP)) {
    if (auto wg = ops_->wg_peer(peer.PublicKey)) {
      // The traffic went to SecureIP, so it is the device's endpoint that shows whether it
      // travelled over the LAN.
      bool current_local = wg->endpoint.valid() && !peer.LocalEndpoint.empty() &&
                           peer.LocalEndpoint == wg->endpoint.String() && hostnet::IsRFC1918(peer.LocalIP);
      if (current_local) {
        logging::Tracef(kConnArea, "{} - current local connection working", peer.Name);
        return {.local = true};
      }
      if (HoldsAddress(*wg, peer.SecureIP)) {
        logging::Debugf(kConnArea, "{} - current direct connection working", peer.Name);
        if (isOnLocalNetwork(peer) && identity(peer, peer.LocalIP)) {
          logging::Tracef(kConnArea, "{} - upgrading direct -> local", peer.Name);
          return {.local = true};
        }
        return {.direct = true};
      }
      logging::Debugf(kConnArea, "{} - current relay connection working", peer.Name);
      // The local upgrade is tried before the back-off gate, because back-off holds up direct
      // tests only.
      if (isOnLocalNetwork(peer) && identity(peer, peer.LocalIP)) {
        logging::Tracef(kConnArea, "{} - upgrading relay -> local", peer.Name);
        return {.local = true};
      }
      if (auto st = ops_->peer_state(peer.NodeID)) {
        if (InFuture(st->DirectCheckNext)) {
          logging::Tracef(kConnArea, "{} - next direct check at {}, keeping relay", peer.Name,
                          ClockText(st->DirectCheckNext, false));
          return {.relay = true};
        }
        logging::Tracef(kConnArea, "{} - scheduled direct test (attempt {})", peer.Name, st->DirectCheckFailed + 1);
      }
      // Reached when no state is stored or the next check is due. The flag goes into later local
      // and direct results, so the caller learns that the relay worked as well.
      relay_works = true;
    }
  }
  if (isOnLocalNetwork(peer)) {
    logging::Tracef(kConnArea, "{} - testing local connectivity to {}", peer.Name, peer.LocalIP);
    if (identity(peer, peer.LocalIP)) {
      logging::Tracef(kConnArea, "{} - local REST test passed", peer.Name);
      return {.local = true, .relay = relay_works};
    }
    logging::Tracef(kConnArea, "{} - not local at {}", peer.Name, peer.LocalIP);
  }
  const std::shared_ptr<const models::Config> snap = ops_->config();
  const models::Config& cfg = *snap;
  bool self_cloak = cfg.Wireguard.Self && cfg.Wireguard.Self->Cloak;
  // Returns before any allowed IPs are written, and reports relay without testing it.
  if (self_cloak && !peer.HasCloak()) {
    logging::Debugf(kConnArea, "{} - relay forced (selfCloak + peer v{} no cloak)", peer.Name, peer.Version);
    return {.relay = true};
  }
  logging::Tracef(kConnArea, "{} - testing direct connectivity", peer.Name);
  auto nets = DirectList(peer);
  logging::Tracef(kConnArea, "{} - using bilateral path (caps=\"{}\")", peer.Name, peer.Capabilities);
  if (TestDirectWithBilateral(peer, nets)) {
    logging::Tracef(kConnArea, "{} - direct connectivity confirmed", peer.Name);
    return {.direct = true, .relay = relay_works};
  }
  logging::Tracef(kConnArea, "{} - testing relay connectivity", peer.Name);
  // The empty list takes the /32 of the direct test away again, so this check runs over the relay.
  bool relay = TestWithAllowedIPs(peer, {});
  if (!relay) logging::Tracef(kConnArea, "{} - no connectivity", peer.Name);
  return {.relay = relay};
}

}  // namespace palvenor::connectivity
