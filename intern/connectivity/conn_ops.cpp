/*
 * Fills a ConnOps with functions that call the real stores, WireGuard layer, signalling channel
 * and proxy, and gives the version and nonce helpers used around them. RealConnOps binds each
 * member to the objects in parts, and a missing object turns into a plain "none", false or empty
 * answer instead of a crash. The proxy and the probe waiters are looked up at each call, so parts
 * of the daemon that start later are found without building the ops again. ProxyProbeOps wraps a
 * running proxy for one such lookup.
 */
#include "intern/connectivity/conn_ops.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/connectivity/probe_dispatcher.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/hostnet/addrlist.h"
#include "intern/signal/signal.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/peer_write.h"
#include "pkg/connproxy/tunnel_id.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connectivity {
namespace {

// The whole text must be a number: an empty part, trailing letters as in "6x" and a value too
// large for int are all refused. On failure out may already have been changed.
bool ParseNumber(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

}  // namespace

// The lambdas hold the configuration, the peer-state store and the signalling channel as plain
// pointers, so these must outlive the returned ops and all copies of it.
ConnOps RealConnOps(const Parts& parts, TunnelPingSender tunnel_ping) {
  ConnOps ops;
  ops.parts = parts;
  ops.config = [cfg = parts.config] {
    // Without a configuration callers get a default one, which keeps the pointer from ever being
    // null here.
    return cfg != nullptr ? cfg->Snapshot() : std::make_shared<const models::Config>();
  };
  ops.peer_state = [store = parts.peer_states](const std::string& node_id) -> std::optional<stores::PeerState> {
    if (store == nullptr) return std::nullopt;
    auto [state, ok] = store->GetPeerState(node_id);
    if (!ok) return std::nullopt;
    return state;
  };
  ops.set_allowed_ips = [](const models::Peer& peer, const std::vector<IPPrefix>& nets, bool no_keepalive) {
    // The interface name is asked for at each write, not stored. The flag is turned round:
    // no_keepalive comes in, keepalive goes out.
    return wireguard::Apply(paths::WgInterface(),
                            peerplan::NetworksWrite{.public_key = peer.PublicKey, .networks = nets, .keepalive = !no_keepalive});
  };
  ops.wg_peer = [](const std::string& key) { return wireguard::GetWgPeerCacheManager().GetWgPeer(key); };
  ops.handshake_age = [](const std::string& key) { return wireguard::LastHandshakeAge(paths::WgInterface(), key); };
  // Calling an empty std::function throws, so a missing sender is replaced here and callers need
  // no test of their own.
  if (tunnel_ping) {
    ops.tunnel_ping = tunnel_ping;
  } else {
    ops.tunnel_ping = [](const std::string& ip) { wireguard::NudgeWireGuard(ip); };
  }
  ops.tunnel_id_check = [](const std::string& host, const std::string& own, const std::string& expected,
                           Duration timeout) {
    return connproxy::TunnelIDCheck(host, connproxy::kTunnelIDPort, own, expected, timeout);
  };
  signal::Channel* channel = parts.signal;
  ops.signal_connected = [channel] { return channel != nullptr && channel->IsConnected(); };
  ops.request_bilateral = [channel](const std::string& node_id, const std::string& type, Duration wait) {
    return channel != nullptr && channel->RequestBilateralTest(node_id, type, wait);
  };
  ops.notify_success = [channel](const std::string& node_id, const std::string& type) {
    return channel != nullptr && channel->NotifyTestSuccess(node_id, type);
  };
  ops.relay_subnet = [parts](const models::Peer& peer, std::vector<IPPrefix> nets) {
    return ensureRelaySubnet(peer, std::move(nets), parts);
  };
  ops.gateway_routes = [parts](const models::Peer& peer, std::vector<IPPrefix> nets) {
    return ensureGatewayRoutes(peer, std::move(nets), parts);
  };
  ops.proxy = [owner = parts.proxy_owner]() -> std::optional<ProbeProxyOps> {
    if (owner == nullptr) return std::nullopt;
    // Both references keep the proxy alive for the test even when the owner
    // stops it meanwhile (its sends then fail).
    auto proxy = owner->getProxy();
    auto probes = owner->getPathProbes();
    // Both halves are needed: probes go out through one and endpoints are looked up in the other.
    if (!proxy || !probes) return std::nullopt;
    return ProxyProbeOps(std::move(proxy), std::move(probes));
  };
  ops.probe_waiters = [parts, tunnel_ping] {
    // The dispatcher is started first, so that the table asked for next can exist. It gets the
    // caller's tunnel_ping as it came, even when empty, not the nudge put in its place above.
    startProbeDispatcher(parts, tunnel_ping);
    return GlobalProbeWaiters();
  };
  ops.nonce = [] {
    connproxy::ProbeNonce n;
    connproxy::SecureBytes(n);
    return n;
  };
  ops.sleep = SleepFor;
  ops.wait_probe = [](connproxy::ProbeWaiter& w, Duration d) { return w.Wait(d); };
  return ops;
}

// SendProbe holds only probes and the other members hold only proxy, so keep the whole struct, not
// a single member, for as long as both are needed.
ProbeProxyOps ProxyProbeOps(std::shared_ptr<connproxy::Proxy> proxy, std::shared_ptr<connproxy::PathProbes> probes) {
  ProbeProxyOps p;
  p.SendProbe = [probes](std::string_view endpoint, const connproxy::ProbeNonce& nonce, std::string_view guid) {
    return probes->SendProbe(endpoint, nonce, guid);
  };
  p.GetPeerCandidates = [proxy](std::string_view guid) { return proxy->GetPeerCandidates(guid); };
  p.GetEndpointByGUID = [proxy](std::string_view guid) { return proxy->GetEndpointByGUID(guid); };
  p.GetObservedEndpoint = [proxy](std::string_view guid) { return proxy->GetObservedEndpoint(guid); };
  p.RoamPeer = [proxy](std::string_view guid, connproxy::WireAddr addr) { return proxy->RoamPeer(guid, addr); };
  return p;
}

const ConnOps& DefaultConnOps() {
  // Built at the first call, once even with several threads. Having no parts does not make it
  // inert: set_allowed_ips, wg_peer and handshake_age still reach the real interface unless a test
  // replaces them.
  static const ConnOps ops = RealConnOps({}, nullptr);
  return ops;
}

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  SemVer v;
  // The build suffix is cut before the dash is looked for, so a dash inside it does not mark a
  // pre-release: 1.2.6+b-7 is the release 1.2.6.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (plus + 1 == text.size()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return std::nullopt;
    v.release = false;
    text = text.substr(0, dash);
  }
  int* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  while (true) {
    // A fourth part ends the parse before it could be written past the array, as in 1.2.6.1. Fewer
    // than three parts are fine, and the missing ones stay 0.
    if (i == 3) return std::nullopt;
    auto dot = text.find('.');
    if (!ParseNumber(text.substr(0, dot), *parts[i])) return std::nullopt;
    ++i;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool VersionAtLeast(std::string_view version, std::string_view min) {
  auto v = ParseSemVer(version);
  auto m = ParseSemVer(min);
  // The default comparison goes through major, minor, patch and then release, where false is below
  // true. So 1.2.6-rc1 is below 1.2.6 yet above 1.2.5.
  return v && m && *v >= *m;
}

std::string NonceText(const connproxy::ProbeNonce& nonce) {
  std::string out;
  // Two digits for each byte keep leading zeros, so the text is always 16 characters long.
  for (size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", nonce[i]);
  return out;
}

}  // namespace palvenor::connectivity
