// The identity and probe check runs of the status screens: every listed
#include "intern/agentrpc/rpc_access.h"
#include "intern/agent/agent.h"
// node (hub servers, then peers) is tested at once and answers one row,
// also when it was not tested.
#include <thread>

#include "intern/agentrpc/rpc_handlers.h"
#include "intern/common/clock.h"
#include "intern/common/random.h"
#include "intern/config/manager.h"
#include "intern/connectivity/probe_dispatcher.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/rpctypes/records.h"
#include "intern/stores/peer_state.h"
#include "pkg/connproxy/path_probes.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/proxy.h"
#include "pkg/connproxy/tunnel_id.h"

namespace palvenor::agentrpc {
namespace {

// Limits for one tunnel ID check, one HTTP check and one path probe. The nodes are tested side by
// side, so these bound the wait per node, not the sum over the list.
constexpr Duration kTunnelCheckTimeout = std::chrono::seconds(5);
constexpr Duration kHostAPITimeout = std::chrono::seconds(2);
constexpr Duration kProbeTimeout = std::chrono::seconds(5);

// Servers come first, then peers, and an unset list counts as empty. The position in this vector
// is the row number in both check runs, so the order must stay fixed during a run.
std::vector<models::Peer> ListedNodes(const models::Config& cfg) {
  std::vector<models::Peer> out = cfg.Wireguard.Servers.value_or(std::vector<models::Peer>{});
  for (const auto& p : cfg.Wireguard.Peers.value_or(std::vector<models::Peer>{})) out.push_back(p);
  return out;
}

// No contact with the hub for over 300 s and not alive by its own record.
bool Offline(const models::Peer& p, const stores::PeerState& ps) { return !ps.IsAlive && !p.IsOnline(); }

// Cuts off fractions: 1.9 ms gives 1 and 0.4 ms gives 0. So 0 is a real measurement, while the
// rows use -1 for "not measured".
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A node without a record gets a default PeerState, so the callers need no separate case for it.
stores::PeerState StateOf(const stores::PeerStateMap& states, const std::string& node_id) {
  auto it = states.find(node_id);
  return it != states.end() ? it->second : stores::PeerState{};
}

// Runs fn(j) for each index in its own task and waits for all of them.
void RunAll(const std::vector<size_t>& indexes, const std::function<void(size_t)>& fn) {
  // Each jthread joins in its destructor, so leaving this function is the wait. That also keeps
  // the captured reference to fn valid for as long as a worker runs.
  std::vector<std::jthread> workers;
  workers.reserve(indexes.size());
  for (size_t j : indexes) workers.emplace_back([&fn, j] { fn(j); });
}

void ProbeWorker(proxyowner::ProxyOwner& owner, const models::Config& cfg, const models::Peer& p,
                 rpctypes::IDProbeResult& row, const std::shared_ptr<connproxy::Proxy>& proxy);

}  // namespace

namespace methods {

Status RunIDChecks(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  models::Config cfg = agent.config().GetConfigCopy();
  std::vector<models::Peer> nodes = ListedNodes(cfg);
  // Sized before the workers start: each one writes only its own element, so no lock is needed as
  // long as nothing resizes the vector meanwhile.
  std::vector<rpctypes::IDCheckResult> rows(nodes.size());
  if (std::string reason = meshReason(agent); !reason.empty()) {
    for (size_t j = 0; j < nodes.size(); ++j) rows[j] = {nodes[j].PrivateDNS, nodes[j].SecureIP, "no tunnel", -1, "-", ""};
    reply["IDChecks"] = rpc::Value::Of(std::move(rows));
    reply["Reason"] = reason;
    return {};
  }
  // Takes a copy inside Read, so the whole loop judges all nodes by one snapshot of the states.
  auto states = agent.peer_states().Read([](const stores::PeerStateMap& m) { return m; });
  std::vector<size_t> tested;
  std::vector<std::string> modes(nodes.size());
  for (size_t j = 0; j < nodes.size(); ++j) {
    const auto& p = nodes[j];
    stores::PeerState ps = StateOf(states, p.NodeID);
    if (Offline(p, ps)) {
      rows[j] = {p.PrivateDNS, p.SecureIP, "offline", -1, "-", ""};
      continue;
    }
    // Filled before the workers start, which then only read it.
    modes[j] = IDCheckMode(ps.ConnectMethod, p.RelayHost);
    tested.push_back(j);
  }
  // Returns after the last worker has stored its row; only then may rows be moved into the reply.
  RunAll(tested, [&](size_t j) {
    const models::Peer& p = nodes[j];
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return Millis(std::chrono::steady_clock::now() - start); };
    rpctypes::IDCheckResult row{p.PrivateDNS, p.SecureIP, "-", 0, modes[j], ""};
    // A node with a tunnel ID is asked over UDP and must match its GUID; the others get an HTTP
    // request to their host ID port. Both go to the node's SecureIP.
    if (p.HasTunnelID()) {
      auto rtt = connproxy::TunnelIDCheck(p.SecureIP, connproxy::kTunnelIDPort, cfg.GUID, p.GUID, kTunnelCheckTimeout);
      row.Response = rtt ? "alive" : "-";
      // Without an answer the time waited is shown instead of a round trip, so a timeout reads as
      // roughly 5000 ms next to "-".
      row.ElapsedMs = rtt ? Millis(*rtt) : since();
      row.TestType = "udp";
    } else {
      auto got = httpclient::HTTPGetWithTimeout(fmt::format("http://{}:{}/", p.SecureIP, p.HostIDPort), kHostAPITimeout);
      row.Response = got ? "alive" : "-";
      row.ElapsedMs = since();
      row.TestType = "tcp";
    }
    rows[j] = std::move(row);
  });
  reply["IDChecks"] = rpc::Value::Of(std::move(rows));
  return {};
}

}  // namespace methods

namespace {

// Fills one row in place with two independent tests, the path probe and then the tunnel ID check.
// They run one after the other, so a silent node can take about 10 s (5 + 5).
void ProbeWorker(proxyowner::ProxyOwner& owner, const models::Config& cfg, const models::Peer& p,
                 rpctypes::IDProbeResult& row, const std::shared_ptr<connproxy::Proxy>& proxy) {
  row.ProbeRTT = -1;
  row.TunnelRTT = -1;
  auto [first, candidates] = proxy->GetPeerCandidates(p.GUID);
  std::string candidate = !candidates.empty() ? candidates.front() : first;
  std::string current = proxy->GetEndpointByGUID(p.GUID);
  // The row shows the endpoint in use if there is one, while the probe below prefers the
  // candidate. With current A and candidate B, the row says A and the probe goes to B.
  row.Endpoint = !current.empty() ? current : candidate;
  bool probe = true;
  if (row.Endpoint.empty()) {
    row.Endpoint = "(no endpoint)";
    // Only the path probe is dropped here; the tunnel ID check at the end still runs.
    probe = false;
  } else if (row.ConnMode == "rly") {
    row.ProbeSkip = "relay";
    probe = false;
  }
  auto probes = owner.getPathProbes();
  // RunProbeChecks asks for the dispatcher before it starts the workers, so that the waiters can
  // be found here. If they or the probes are absent, ProbeRTT stays -1.
  auto waiters = connectivity::GlobalProbeWaiters();
  if (probe && probes && waiters) {
    std::string target = !candidate.empty() ? candidate : current;
    connproxy::ProbeNonce nonce{};
    (void)SecureRandomBytes(std::as_writable_bytes(std::span(nonce)));
    // Registered before the send, since a fast answer could otherwise arrive with nobody waiting
    // for its nonce.
    auto waiter = waiters->Register(nonce);
    if (auto st = probes->SendProbe(target, nonce, p.GUID); !st) {
      logging::Debugf("conn", "idp probe {}: send error: {}", target, st.error());
      waiter.Cancel();
    } else {
      auto [result, ok] = waiter.Wait(kProbeTimeout);
      if (!ok) {
        logging::Debugf("conn", "idp probe {}: timeout (peer={})", target, p.Name);
      } else if (result.success && result.guid == p.GUID) {
        row.ProbeOk = true;
        row.ProbeRTT = Millis(result.rtt);
      } else {
        logging::Debugf("conn", "idp probe {}: pong mismatch (ok={} guid={} want={})", target, result.success,
                        result.guid, p.GUID);
      }
    }
  }
  if (p.HasTunnelID()) {
    auto rtt = connproxy::TunnelIDCheck(p.SecureIP, connproxy::kTunnelIDPort, cfg.GUID, p.GUID, kTunnelCheckTimeout);
    if (rtt) {
      row.TunnelOk = true;
      row.TunnelRTT = Millis(*rtt);
    }
  }
}

}  // namespace

namespace methods {

Status RunProbeChecks(agent::Agent& agent, const DaemonMethodHooks&, const rpc::Map&, rpc::Map& reply) {
  const connectivity::ConnOps& ops = agent.conn_ops();
  models::Config cfg = agent.config().GetConfigCopy();
  std::vector<models::Peer> nodes = ListedNodes(cfg);
  std::vector<rpctypes::IDProbeResult> rows(nodes.size());
  // Builds the part of a row that comes from the configuration. An empty skip text marks a node
  // that goes on to ProbeWorker.
  auto base = [](const models::Peer& p, std::string mode, std::string skip) {
    rpctypes::IDProbeResult r;
    r.Name = p.PrivateDNS;
    r.ConnMode = std::move(mode);
    r.Caps = p.Capabilities;
    r.Version = p.Version;
    r.Build = p.Build;
    r.Skip = std::move(skip);
    return r;
  };
  if (std::string reason = meshReason(agent); !reason.empty()) {
    for (size_t j = 0; j < nodes.size(); ++j) rows[j] = base(nodes[j], "-", "no tunnel");
    reply["ProbeChecks"] = rpc::Value::Of(std::move(rows));
    reply["Reason"] = reason;
    return {};
  }
  auto& owner = agent.proxy_owner();
  auto proxy = owner.getProxy();
  auto states = agent.peer_states().Read([](const stores::PeerStateMap& m) { return m; });
  // Starts the probe dispatcher when it does not run yet.
  (void)ops.probe_waiters();
  std::vector<size_t> tested;
  for (size_t j = 0; j < nodes.size(); ++j) {
    const auto& p = nodes[j];
    stores::PeerState ps = StateOf(states, p.NodeID);
    std::string mode(stores::Label(ps.ConnectMethod));
    // The first matching reason wins: a node that is offline and also lacks the probe capability
    // is shown as "offline" with mode "-".
    if (Offline(p, ps)) {
      rows[j] = base(p, "-", "offline");
    } else if (!p.HasProbe()) {
      rows[j] = base(p, mode, "no probe cap");
    } else if (!proxy) {
      rows[j] = base(p, mode, "no proxy");
    } else {
      rows[j] = base(p, mode, "");
      tested.push_back(j);
    }
  }
  // The workers share the proxy and owner, but each gets a reference to its own row. The proxy
  // pointer held here keeps the proxy alive until all have finished.
  RunAll(tested, [&](size_t j) { ProbeWorker(owner, cfg, nodes[j], rows[j], proxy); });
  reply["ProbeChecks"] = rpc::Value::Of(std::move(rows));
  return {};
}

}  // namespace methods

// The relay host flag outranks the state: Relayed with the flag gives "rhost", without it "rly".
// The state RHost on a node without the flag gives "dir".
std::string IDCheckMode(stores::ConnectionState s, bool relay_host) {
  if (relay_host) return "rhost";
  switch (s) {
    case stores::ConnectionState::Direct: return "dir";
    case stores::ConnectionState::Local: return "loc";
    case stores::ConnectionState::Relayed: return "rly";
    case stores::ConnectionState::RHost: return "dir";
    case stores::ConnectionState::Dead: return "-";
    default: return "?";
  }
}

}  // namespace palvenor::agentrpc
