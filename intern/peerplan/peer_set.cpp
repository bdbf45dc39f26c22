/*
 * Decides, in one pass over the hubs and a second over the mesh peers, what a full synchronisation
 * wants on the device. Inputs shared by both passes come first: whether this node relays, the
 * addresses that must stay outside the tunnel, and the lookup of resolved endpoints. A mesh record
 * then goes through filter, key, device lookup, endpoint, allowed IPs and keepalive, in that
 * order. Later stages read earlier ones: the handshake class steers both the endpoint and the
 * allowed-IPs rule, and an empty filtered list overrides the keepalive.
 */
#include "intern/peerplan/peer_set.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/tunnel_nets.h"

namespace palvenor::peerplan {
namespace {

constexpr std::string_view kAreaWg = "wireguard";
constexpr std::string_view kAreaRoutes = "routes";

// Whole seconds, as the log lines print ages.
Duration Rounded(Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

// Appends the items of extra not yet in list.
void AppendUnique(std::vector<IPNet>& list, const std::vector<IPNet>& extra) {
  // Searching the growing list also drops repeats within extra itself, and first appearance sets
  // the order. The two must be different vectors, since push_back would invalidate a loop over the
  // same one.
  for (const auto& p : extra) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  }
}

bool IsSet(Time t) { return !t.IsZero(); }

// Matches the letters in either case anywhere in the name: "EU-Hub-2" becomes "eu-hub-2" and
// matches, and so would "northub".
bool NamesAHub(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("hub") != std::string::npos;
}

}  // namespace

// Both limits belong to the younger class: 90 s is fresh and 91 s recent, 180 s is recent and 181
// s old. A handshake later than now gives a negative age, which passes the first limit.
HandshakeAge AgeOfHandshake(Time last_handshake, Time now) {
  if (!IsSet(last_handshake)) return HandshakeAge::kNone;
  const Duration age = now.Sub(last_handshake);
  if (age <= kEndpointRefreshAge) return HandshakeAge::kFresh;
  if (age <= kDirectHandshakeAge) return HandshakeAge::kRecent;
  return HandshakeAge::kOld;
}

// The set check keeps a peer without hub contact from counting as inactive; Plan decides that case
// by the name instead. At 900 s a peer still counts as active, at 901 s it does not.
ContactAge AgeOfContact(const models::Peer& peer, Time now) {
  return {.inactive = IsSet(peer.ConnectedHub) && now.Sub(peer.ConnectedHub) > kInactivePeerAge,
          .online = peer.IsOnline(now)};
}

ProxyView ProxyPorts::Of(const models::Peer& peer) const {
  if (by_key.empty()) return {};
  auto it = by_key.find(peer.PublicKey);
  return it == by_key.end() ? ProxyView{} : it->second;
}

std::optional<int> ParseKeepaliveSeconds(std::string_view text) {
  // Five characters hold at most 99999, so the parse cannot overflow an int, and the range test
  // below catches 65536 and up.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

std::vector<IPNet> BaseNetworks(const models::Peer& peer) {
  std::vector<IPNet> out;
  AppendUnique(out, hostnet::ParseIPList(peer.SecureIP + "/32"));
  if (peer.VirtualDevices) {
    for (const auto& vd : *peer.VirtualDevices) {
      if (!vd.SecureIP.empty()) AppendUnique(out, hostnet::ParseIPList(vd.SecureIP + "/32"));
    }
  }
  return out;
}

Result<DevicePlan> Plan(const PeerSetInput& in, DeviceView& device) {
  const models::Wireguard& wg = in.cfg.Wireguard;
  DevicePlan out;
  out.reserve((wg.Peers ? wg.Peers->size() : 0) + (wg.Servers ? wg.Servers->size() : 0));

  const bool self_relay = wg.Self && wg.Self->RelayHost;
  // What this node reaches outside the tunnel: no allowed IP may cover it.
  std::vector<IPAddr> resolved_addrs;
  resolved_addrs.reserve(in.endpoints.size());
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so one host is compared in one form.
  for (const auto& [text, ep] : in.endpoints) resolved_addrs.push_back(ep.addr().Unmap());
  const hostnet::Underlay underlay(hostnet::ConfigUnderlay(in.cfg), resolved_addrs);
  const std::vector<IPNet> network = wg.Network.empty() ? std::vector<IPNet>{} : hostnet::ParseIPList(wg.Network);

  auto resolved = [&](const std::string& text) -> const AddrPort* {
    if (text.empty()) return nullptr;
    auto it = in.endpoints.find(text);
    return it == in.endpoints.end() ? nullptr : &it->second;
  };
  // The endpoint the device is given for a record: behind the running
  // proxy its loopback endpoint or none (DeviceEndpoint), else the record's
  // own endpoint as it resolved.
  auto proxy_view = [&](const models::Peer& peer) { return in.proxy != nullptr ? in.proxy->Of(peer) : ProxyView{}; };
  auto facts_of = [&](const models::Peer& peer) -> const PeerFacts* {
    auto it = in.states.find(peer.NodeID);
    return it == in.states.end() ? nullptr : &it->second;
  };
  auto device_endpoint = [&](const models::Peer& peer, const std::string& planned) -> std::optional<AddrPort> {
    // A running proxy settles the endpoint alone: the lookup of resolved texts is skipped, and a
    // text that does not parse as an address leaves the endpoint unset.
    if (const ProxyView view = proxy_view(peer); view.running) {
      auto parsed = AddrPort::Parse(DeviceEndpoint(planned, view));
      if (!parsed) return std::nullopt;
      return *parsed;
    }
    if (const AddrPort* ep = resolved(planned)) return *ep;
    return std::nullopt;
  };

  // Hub servers: always wanted while they have an endpoint.
  if (wg.Servers) {
    for (const auto& hub : *wg.Servers) {
      // Skipped before its key is read, so a hub without an endpoint cannot fail the plan. Being
      // absent from the set, it is removed by the device write.
      if (hub.Endpoint.empty()) {
        logging::Debugf(kAreaWg, "skipping hub {} - no endpoint", hub.Name);
        continue;
      }
      logging::Debugf(kAreaWg, "configuring hub {} endpoint={}", hub.Name,
                      DeviceEndpoint(hub.Endpoint, proxy_view(hub)));
      auto key = device.Key(hub.PublicKey);
      if (!key) return Failf("error parsing public key: {}", key.error().text());
      const DevicePeerView* have = device.Find(*key);

      DesiredPeer entry{.key = *key, .peer = &hub, .hub = true, .on_device = have != nullptr};
      entry.keepalive = kDefaultKeepalive;
      entry.endpoint = device_endpoint(hub, hub.Endpoint);

      std::vector<IPNet> base;
      AppendUnique(base, hostnet::FilterTunnelNets(hostnet::ParseIPList(hub.SecureIP + "/32"), underlay, hub.Name));
      // Only the lengths are compared. A base of one /32 against a device list of two keeps the
      // device's list; one against one replaces it, even if the prefixes differ. A relay host
      // replaces it regardless.
      if (self_relay || have == nullptr || base.size() >= have->allowed_ips) {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = std::move(base);
      } else {
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: preserving hub AllowedIPs ({} IPs)", have->allowed_ips);
      }
      out.push_back(std::move(entry));
    }
  }

  if (!wg.Peers) return out;
  for (const auto& peer : *wg.Peers) {
    // Activity filter.
    const ContactAge contact = AgeOfContact(peer, in.now);
    if (IsSet(peer.ConnectedHub)) {
      if (contact.inactive) {
        logging::Tracef(kAreaWg, "Filtering inactive peer {} (last sync: {} ago)", peer.Name,
                        Rounded(in.now.Sub(peer.ConnectedHub)));
        continue;
      }
    } else if (!NamesAHub(peer.Name)) {
      logging::Tracef(kAreaWg, "Filtering peer {} (no ConnectedHub timestamp)", peer.Name);
      continue;
    }

    auto key = device.Key(peer.PublicKey);
    if (!key) {
      logging::Tracef(kAreaWg, "error parsing public key for peer {}: {}", peer.Name, key.error().text());
      continue;
    }
    const DevicePeerView* have = device.Find(*key);
    const HandshakeAge handshake =
        have != nullptr ? AgeOfHandshake(have->last_handshake, in.now) : HandshakeAge::kNone;
    const bool handshake_set = handshake != HandshakeAge::kNone;
    // For the log lines only: the decisions read the class.
    const Duration handshake_age = handshake_set ? in.now.Sub(have->last_handshake) : Duration::zero();
    const PeerFacts* facts = facts_of(peer);
    // An empty optional equals no state, so a peer without facts fails the state comparisons below
    // and is decided by its handshake and relay role.
    const std::optional<stores::ConnectionState> state =
        facts != nullptr ? std::optional(facts->state) : std::nullopt;

    DesiredPeer entry{.key = *key, .peer = &peer, .on_device = have != nullptr};

    // Endpoint: proxy endpoints (loopback) always; others only when the
    // peer has no current handshake, so a roamed live session is kept.
    const std::optional<AddrPort> ep = device_endpoint(peer, PeerEndpoint(peer, facts));
    if (ep) {
      // The handshake terms together mean anything but fresh: at 60 s a public endpoint is
      // withheld, at 91 s it is set again. Unmap lets a mapped loopback address count as loopback.
      if (ep->addr().Unmap().IsLoopback() || have == nullptr || !handshake_set ||
          handshake == HandshakeAge::kRecent || handshake == HandshakeAge::kOld) {
        entry.endpoint = *ep;
      }
    }

    auto base_with_network = [&] {
      std::vector<IPNet> list = BaseNetworks(peer);
      const bool carries = in.active_relay.empty() || peer.NodeID == in.active_relay;
      // A relay host nothing can reach never takes the network from the hub.
      if (peer.RelayHost && !wg.Network.empty() && carries && hostnet::HasUsableEndpoint(peer)) {
        AppendUnique(list, network);
      }
      return list;
    };

    // Allowed IPs and keepalive: the first rule that applies.
    if (self_relay) {
      entry.replace_allowed_ips = true;
      entry.allowed_ips = BaseNetworks(peer);
      // An explicit zero, unlike an unset field, keeps the keepalive step at the end from applying
      // the record's own value.
      if (!contact.online) entry.keepalive = std::chrono::seconds(0);
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host, /32 for {}", peer.Name);
    } else if (peer.RelayHost && state == stores::ConnectionState::Dead) {
      // A relay host the connection check found gone carries no relayed
      // traffic until it answers again: its own addresses only.
      entry.replace_allowed_ips = true;
      entry.allowed_ips = BaseNetworks(peer);
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host {} is not answering, /32 only", peer.Name);
    } else if (handshake == HandshakeAge::kFresh || handshake == HandshakeAge::kRecent) {
      // Counted without the network: a relay host holding its /32 and the network has two entries
      // against a base of one and is preserved, while one holding just the /32 is given the
      // network. The handshake class implies that have is not null.
      std::vector<IPNet> base = BaseNetworks(peer);
      if (base.size() < have->allowed_ips) {
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: preserving peer {} AllowedIPs (has {} IPs, base {})", peer.Name,
                        have->allowed_ips, base.size());
      } else {
        entry.replace_allowed_ips = true;
        entry.allowed_ips = base_with_network();
        logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} direct (handshake {} ago)", peer.Name,
                        Rounded(handshake_age));
      }
    } else if (have != nullptr && !handshake_set && have->allowed_ips > 0) {
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} awaiting first handshake, preserving AllowedIPs",
                      peer.Name);
    } else if (state == stores::ConnectionState::Direct || state == stores::ConnectionState::Local ||
               state == stores::ConnectionState::RHost) {
      entry.replace_allowed_ips = true;
      entry.allowed_ips = base_with_network();
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} reachable ({}), setting base AllowedIPs", peer.Name,
                      *state);
    } else if (peer.RelayHost && !wg.Network.empty()) {
      entry.replace_allowed_ips = true;
      entry.allowed_ips = base_with_network();
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: relay host {}, setting /32+/18 (no handshake)", peer.Name);
    } else {
      // Relayed or dead: the relay host that carries the network subnet
      // takes this peer's traffic.
      entry.replace_allowed_ips = true;
      entry.allowed_ips.clear();
      logging::Tracef(kAreaRoutes, "WGConfigUpdate: peer {} relay (no handshake)", peer.Name);
    }

    // Filtering comes before the emptiness check because it can remove the last prefix, and the
    // keepalive must then go to zero too.
    if (entry.replace_allowed_ips) entry.allowed_ips = hostnet::FilterTunnelNets(entry.allowed_ips, underlay, peer.Name);
    if (entry.replace_allowed_ips && entry.allowed_ips.empty()) {
      entry.keepalive = std::chrono::seconds(0);
    } else if (!entry.keepalive && !peer.PersistentKeepalive.empty()) {
      // "70000" and "abc" fall back to 25, while a valid "0" leaves the device's keepalive alone.
      int secs = ParseKeepaliveSeconds(peer.PersistentKeepalive).value_or(kDefaultKeepalive.count());
      if (secs > 0) entry.keepalive = std::chrono::seconds(secs);
    }
    // Added even when it changes nothing, since a device peer missing from the set is removed.
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace palvenor::peerplan
