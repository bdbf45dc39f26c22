// The real parts behind a ConnectionOrchestrator.
#include <memory>

#include "intern/connectivity/conn_ops.h"
#include "intern/connectivity/connection_orchestrator.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/peer_cache.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connectivity {

// Fills the callbacks through which the orchestrator reaches the configuration, the device, the
// peer tests, the proxy and signalling. The callbacks outlive this call, so they capture shared
// objects or the plain pointers from parts, not the ops argument. Configuration, proxy and
// signalling state are looked up at each call, so a change after construction is seen by the next
// one. Where an owner object is null, the callback returns an empty value or a failure.
OrchestratorDeps DefaultOrchestratorDeps(const ConnOps& ops, bool suppress_coprobe) {
  const Parts parts = ops.parts;
  OrchestratorDeps d;
  d.store = parts.peer_states;
  d.config = [cfg = parts.config] {
    return cfg != nullptr ? cfg->Snapshot() : std::make_shared<const models::Config>();
  };

  // The tester keeps a pointer to its operations: they live as long as it.
  auto tester_ops = std::make_shared<const ConnOps>(ops);
  auto tester = std::make_shared<ConnectivityTester>(*tester_ops);
  tester->timeout = std::chrono::seconds(2);
  tester->suppressCoprobe = suppress_coprobe;
  // Only the tester is called, but its operations are captured too, which keeps them alive as long
  // as any copy of this callback. All copies share the one tester and its settings.
  d.run_tests = [tester_ops, tester](const models::Peer& peer) { return tester->RunTests(peer); };

  // One configurator serves the three write callbacks below. The interface name is read here once,
  // not at each write.
  auto wg = std::make_shared<WireGuardConfigurator>(parts.config, paths::WgInterface());
  d.apply_state = [wg](const models::Peer& peer, stores::ConnectionState state, const std::vector<std::string>& ips) {
    return wg->ApplyState(peer, state, ips);
  };
  d.apply_configuration = [wg](const models::Peer& peer, const std::vector<IPNet>& nets) {
    return wg->ApplyConfiguration(peer, nets);
  };
  d.add_route_ips = [wg](const models::Peer& peer, const std::vector<std::string>& ips) {
    return wg->AddRouteIPs(peer, ips);
  };
  d.route_ips = [cfg = parts.config](const models::Peer& peer) -> std::vector<std::string> {
    // A peer that is not a network gateway has no route IPs, whatever the configuration says.
    if (!peer.NetworkGateway || cfg == nullptr) return {};
    return getRouteIPsForPeer(peer, *cfg->Snapshot());
  };
  d.wg_peer_live = [](const std::string& key) { return wireguard::GetWgPeerCacheManager().GetWgPeer(key); };
  d.wg_peers_live = [] { return wireguard::GetAllWgPeersLive(); };
  // The count of cache invalidations serves as the write count: two equal readings mean that none
  // was counted between them.
  d.device_writes = [] { return wireguard::WgPeerCacheInvalidations(); };
  d.wg_peer_cached = [](const std::string& key) { return wireguard::GetWgPeerCacheManager().GetWgPeerCached(key); };
  d.last_handshake = [](const std::string& key) { return wireguard::GetWgPeerLastHandshake(key); };
  d.tunnel_ping = ops.tunnel_ping;

  // The port-roll state is kept by connproxy under the peer's GUID and not in these deps, so every
  // orchestrator in the process works on the same back-off.
  d.reset_port_roll = [](const std::string& guid) { connproxy::ResetPortRollBackoff(guid); };
  d.disarm_port_roll = [](const std::string& guid) { connproxy::DisarmPortRoll(guid); };
  d.port_roll_allowed = [](const std::string& guid) { return connproxy::PortRollAllowed(guid); };
  d.record_port_roll = [](const std::string& guid) { return connproxy::RecordPortRoll(guid); };

  // Each call returns a new set of actions bound to the proxy found now. A caller that keeps the
  // set goes on using that proxy, so ask again to get the current one.
  d.proxy = [owner = parts.proxy_owner]() -> std::optional<SpecialPeerProxy> {
    if (owner == nullptr) return std::nullopt;
    auto proxy = owner->getProxy();
    if (!proxy) return std::nullopt;
    // Fetched apart from the proxy and may be null while the proxy exists. Then only SendProbe
    // fails; the other actions still work.
    auto probes = owner->getPathProbes();
    SpecialPeerProxy ops;
    ops.GetPeerCandidates = [proxy](const std::string& guid) { return proxy->GetPeerCandidates(guid); };
    ops.GetEndpointByGUID = [proxy](const std::string& guid) { return proxy->GetEndpointByGUID(guid); };
    ops.SendProbe = [probes](const std::string& endpoint, const connproxy::ProbeNonce& nonce,
                             const std::string& guid) -> Status {
      if (!probes) return Fail("proxy not running");
      return probes->SendProbe(endpoint, nonce, guid);
    };
    ops.HandshakeStall = [proxy](const std::string& guid) { return proxy->HandshakeStall(guid); };
    ops.RebindPublicSocket = [proxy] { return proxy->RebindPublicSocket(); };
    return ops;
  };
  d.probe_waiters = ops.probe_waiters;
  d.nonce = [] {
    connproxy::ProbeNonce n;
    connproxy::SecureBytes(n);
    return n;
  };
  d.wait_probe = [](connproxy::ProbeWaiter& w, Duration wait) { return w.Wait(wait); };
  d.signalling = [channel = parts.signal] {
    if (channel == nullptr) return connproxy::SignallingLink{false, Time{}};
    return connproxy::SignallingLink{channel->IsConnected(), channel->ConnectedSince()};
  };
  // Goes through the owner and not through a proxy captured earlier.
  d.re_port = [owner = parts.proxy_owner]() -> Result<int> {
    if (owner == nullptr) return Fail("proxy not running");
    return owner->rePortProxy();
  };
  return d;
}

}  // namespace palvenor::connectivity
