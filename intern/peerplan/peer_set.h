// The desired WireGuard peer set of a full synchronisation: one entry per
// hub server and per active mesh peer, with the endpoint, the allowed IPs
// and the keepalive each should have.
//
// Plan is a pure function of the configuration copy, the peers'
// connection states, the endpoint texts that resolved, the proxy's ports,
// the clock value and what the device holds for each key (its last
// handshake and the length of its allowed-IPs list), which it asks through
// a DeviceView. It reads the clock only through AgeOfHandshake and
// AgeOfContact. The device write (wireguard::WGConfigUpdate) turns the set
// into the smallest device transaction: it drops entries that would change
// nothing and removes device peers the set does not name.
//
// The allowed-IPs rules depend on the device's handshakes, unlike the
// single-peer plan (PlanPeer, peer_plan.h), which a connection state alone
// decides: a full pass trusts a fresh handshake over the stored state and
// keeps a richer list the connection code gave a peer, where a state change
// of one peer writes that state's list. Both turn the keepalive off when a
// peer is given no allowed IPs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_plan.h"
#include "intern/stores/peer_state.h"

namespace palvenor::peerplan {

// A peer whose hub contact is older than this is left off the device.
inline constexpr Duration kInactivePeerAge = std::chrono::seconds(900);
// A non-proxy endpoint is only rewritten when the last handshake is older.
inline constexpr Duration kEndpointRefreshAge = std::chrono::seconds(90);
// A handshake at most this old marks a peer as directly connected.
inline constexpr Duration kDirectHandshakeAge = std::chrono::seconds(180);
// The keepalive of hubs and the fallback of unparsable peer values.
inline constexpr std::chrono::seconds kDefaultKeepalive{25};

// What the connection state machine knows of each peer, by node id.
using PeerStates = std::unordered_map<std::string, PeerFacts>;
// Endpoint texts of the configuration that resolved, with their addresses;
// a text missing here did not resolve.
using ResolvedEndpoints = std::unordered_map<std::string, AddrPort>;

// A keepalive text of the configuration as whole seconds: a decimal number
// 0..65535, else nothing.
std::optional<int> ParseKeepaliveSeconds(std::string_view text);

// The peer's tunnel address /32 followed by its virtual devices' /32s
// (those without an address skipped), each once, texts that do not parse
// left out. The device holds each prefix once, so a list with repeats would
// never compare equal to it and every pass would rewrite the peer.
std::vector<IPNet> BaseNetworks(const models::Peer& peer);

// How the rules read the age of a device peer's last handshake at a given
// time: every decision Plan takes on a handshake is taken on this class
// alone, so that a caller may tell whether a later clock value or a newer
// handshake can change a plan.
enum class HandshakeAge : uint8_t {
  kNone,    // no handshake
  kFresh,   // at most kEndpointRefreshAge old (or in the future)
  kRecent,  // older, at most kDirectHandshakeAge
  kOld,     // older still
};
HandshakeAge AgeOfHandshake(Time last_handshake, Time now);

// How the rules read a mesh peer's hub contact at a given time; the same
// role for ConnectedHub as HandshakeAge has for handshakes.
struct ContactAge {
  bool inactive = false;  // hub contact set and older than kInactivePeerAge
  bool online = true;     // models::Peer::IsOnline
  bool operator==(const ContactAge&) const = default;
};
ContactAge AgeOfContact(const models::Peer& peer, Time now);

// What the device holds for one peer, as far as the rules look at it.
struct DevicePeerView {
  Time last_handshake;            // the zero time when there was none
  size_t allowed_ips = 0;         // length of its allowed-IPs list
};

// The device side of a plan. Key turns a public key text into the device
// side's handle for it (or the text's parse error); Find tells what the
// device holds for that handle (nullptr: no such peer).
class DeviceView {
 public:
  virtual ~DeviceView() = default;
  virtual Result<size_t> Key(std::string_view public_key) = 0;
  virtual const DevicePeerView* Find(size_t handle) const = 0;
};

// One wanted device peer. Unset fields leave the device's value alone.
struct DesiredPeer {
  size_t key = 0;                         // DeviceView's handle
  const models::Peer* peer = nullptr;     // the record, inside the input's configuration
  bool hub = false;                       // a hub server (else a mesh peer)
  bool on_device = false;                 // the device holds the peer now
  std::optional<AddrPort> endpoint;
  std::optional<std::chrono::seconds> keepalive;
  bool replace_allowed_ips = false;       // replace the list with allowed_ips
  std::vector<IPNet> allowed_ips;
};

// The connection proxy's ports after one registration round, by the
// records' public keys (hub servers and mesh peers): a registered record's
// loopback port, or running with port 0 for a record the proxy gives no
// way through (the device then gets no endpoint and keeps what it has). A
// key not listed keeps its record's endpoint: the proxy is stopped, or it
// made no entry for that record (offline, failed registration, a hub after
// the first). The proxy owner fills it; the configuration copy keeps the
// real endpoints.
struct ProxyPorts {
  std::unordered_map<std::string, ProxyView> by_key;

  // The proxy's view of a record; not listed: not running.
  ProxyView Of(const models::Peer& peer) const;
  bool operator==(const ProxyPorts&) const = default;
};

struct PeerSetInput {
  const models::Config& cfg;
  const PeerStates& states;
  const ResolvedEndpoints& endpoints;
  Time now;
  // The node id of the relay host the connection check chose to carry the
  // mesh network; when set, no other relay host is given the network, so
  // the two never take it from each other on every pass.
  std::string_view active_relay;
  // The proxy's ports (null: no proxy). A hub's or peer's endpoint goes
  // through DeviceEndpoint with its view first: a registered record gets
  // its loopback endpoint, one the proxy refused gets none, any other the
  // endpoint PeerEndpoint gives it (a hub: its record's; looked up in
  // endpoints).
  const ProxyPorts* proxy = nullptr;
};

// The one plan of the device: what the full synchronisation gives it, the
// wanted peers in the order hubs, then mesh peers, each in the
// configuration's order. Fails, before anything is planned, on an
// unparsable hub key ("error parsing public key: ..."); an unparsable peer
// key skips that peer only. Logs each decision under "wireguard" and
// "routes". wireguard::PlanDeviceWrite turns it into the smallest write.
using DevicePlan = std::vector<DesiredPeer>;
Result<DevicePlan> Plan(const PeerSetInput& in, DeviceView& device);

}  // namespace palvenor::peerplan
