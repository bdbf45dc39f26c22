// Networks from the central service that may be carried by the tunnel.
//
// A peer's tunnel address, a relay's subnet or a hub's allowed IPs become
// WireGuard allowed IPs, routes on the tunnel interface and access-list
// members. A value that is well-formed but names this machine (loopback,
// the unspecified address), a link-local or multicast range, or that covers
// an address this node reaches over the underlay (the configuration server,
// a hub's or a peer's endpoint) would cut the node off from the very
// servers that could repair its configuration. Such networks are refused,
// each with one warning however often it comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/netaddr.h"
#include "intern/models/config.h"

namespace palvenor::hostnet {

// The addresses this node reaches outside the tunnel, sorted once so that
// a pass checks each peer's networks against them with a binary search
// instead of a walk over every endpoint of the configuration.
class Underlay {
 public:
  Underlay() = default;
  // The addresses in the order the configuration names them; repeats and
  // invalid addresses may be among them.
  explicit Underlay(const std::vector<IPAddr>& in_order);
  // The addresses of first, then these (in order): first is asked before
  // the addresses added here, of which those first holds are left out.
  Underlay(std::shared_ptr<const Underlay> first, const std::vector<IPAddr>& then);

  // Of the addresses net covers, the one named first; nullptr for none.
  // net is masked; an IPv4 network covers IPv4 addresses only, an IPv6
  // network IPv6 ones only.
  const IPAddr* FirstCovered(const IPPrefix& net) const;
  // The distinct addresses.
  size_t size() const { return sorted_.size() + (first_ ? first_->size() : 0); }

 private:
  void Build(const std::vector<IPAddr>& in_order);

  std::shared_ptr<const Underlay> first_;
  std::vector<IPAddr> sorted_;  // distinct, valid, ascending
  // A minimum tree over the leaves (order << 32 | position in sorted_),
  // leaf i at tree_[leaves_ + i]: the first named address of a range of
  // sorted_ in O(log n).
  std::vector<uint64_t> tree_;
  size_t leaves_ = 0;
};

// Why net may not be carried by the tunnel; "" when it may. underlay holds
// the addresses this node reaches outside the tunnel. The two forms answer
// alike; the vector one walks every address.
std::string TunnelNetRefusal(const IPPrefix& net, const Underlay& underlay);
std::string TunnelNetRefusal(const IPPrefix& net, const std::vector<IPAddr>& underlay);

// The underlay addresses a configuration names as literal addresses: the
// configuration server's host and every hub's and peer's endpoint (host
// names are left out; what they resolve to is added by the caller that
// resolved them).
std::vector<IPAddr> UnderlayAddresses(const models::Config& cfg);

// Underlay(UnderlayAddresses(cfg)), built again only when the texts it is
// made from (the configuration server and every hub's and peer's
// endpoints) differ from those of the last call: the steps of a pass all
// ask for it with the same configuration. Thread-safe.
std::shared_ptr<const Underlay> ConfigUnderlay(const models::Config& cfg);

// True when the endpoint text can reach a host: "host:port" or
// "[v6]:port" with a port from 1 to 65535 and a host name, or an address
// that is not unspecified, loopback, link-local or multicast.
bool UsableEndpoint(std::string_view endpoint);
// True when any of the peer's endpoints (Endpoint, PublicEndpoint,
// LocalEndpoint, DiscoveredEndpoint) is usable.
bool HasUsableEndpoint(const models::Peer& peer);

// Refuses networks with one warning per network and reason, for the life
// of the object. Thread-safe.
class TunnelNetGuard {
 public:
  explicit TunnelNetGuard(std::string area) : area_(std::move(area)) {}

  // True when net may be carried; otherwise warns (once) naming owner (the
  // peer or hub the value came with) and answers false.
  bool Allows(const IPPrefix& net, const Underlay& underlay, std::string_view owner);
  // The networks of nets that may be carried, in order.
  std::vector<IPPrefix> Filter(const std::vector<IPPrefix>& nets, const Underlay& underlay, std::string_view owner);

 private:
  std::string area_;
  std::mutex mu_;
  std::set<std::string> warned_;  // "<net> <reason>"
};

// The agent's one guard, so that a refused network is warned about once
// whichever part of the agent (WireGuard, routes, access sets, relays)
// meets it first.
bool AllowTunnelNet(const IPPrefix& net, const Underlay& underlay, std::string_view owner);
std::vector<IPPrefix> FilterTunnelNets(const std::vector<IPPrefix>& nets, const Underlay& underlay,
                                       std::string_view owner);

}  // namespace palvenor::hostnet
