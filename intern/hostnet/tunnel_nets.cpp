/*
 * Judges whether a network may go into the tunnel and answers with a reason text, empty when it
 * may. The fixed ranges are checked first and the addresses reached outside the tunnel second.
 * Those addresses are collected from the configuration in a set order, then sorted under a minimum
 * tree that remembers which was named first. The last set built is kept together with the texts it
 * came from, so equal configurations share it. Guards turn the reason into a yes or no and warn on
 * the first refusal.
 */
#include "intern/hostnet/tunnel_nets.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "intern/common/log_text.h"
#include "intern/common/text_key.h"
#include "intern/hostnet/addrlist.h"
#include "intern/logging/logging.h"

namespace palvenor::hostnet {
namespace {

// The fixed ranges of a family that never belong in the tunnel.
struct Range {
  const char* prefix;
  const char* why;
};
// The last two entries are the IPv4 blocks in their IPv6-mapped form, so their lengths grow by 96:
// /8 becomes /104 and /16 becomes /112.
constexpr Range kRefusedRanges[] = {
    {"127.0.0.0/8", "loopback"},         {"169.254.0.0/16", "link-local"}, {"224.0.0.0/4", "multicast"},
    {"::1/128", "loopback"},             {"fe80::/10", "link-local"},      {"ff00::/8", "multicast"},
    {"::ffff:127.0.0.0/104", "loopback"}, {"::ffff:169.254.0.0/112", "link-local"},
};

// The endpoint's address when it is written as one ("198.51.100.1:51820",
// "[2001:db8::1]:51820", or a bare address).
std::optional<IPAddr> EndpointAddress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto ap = AddrPort::Parse(text)) return ap->addr().Unmap();
  if (auto ip = IPAddr::TryParse(text)) return ip->Unmap();
  return std::nullopt;
}

void AddEndpoints(std::vector<IPAddr>& out, const models::Peer& p) {
  // Endpoint goes first whatever the order of the fields in Peer: the position in out decides
  // which address a refusal names.
  for (const std::string* ep : {&p.Endpoint, &p.PublicEndpoint}) {
    if (auto ip = EndpointAddress(*ep)) out.push_back(*ip);
  }
}

// Why net is refused whatever the underlay holds; "" when it is not.
std::string FixedRefusal(const IPPrefix& net) {
  if (!net.valid()) return "not a network";
  const IPPrefix masked = net.Masked();
  if (masked.addr().IsUnspecified()) return "unspecified address";
  // Parsed once: a pass checks every peer's address against them.
  static const std::vector<std::pair<IPPrefix, const char*>> refused = [] {
    std::vector<std::pair<IPPrefix, const char*>> out;
    for (const auto& r : kRefusedRanges) {
      if (auto range = IPPrefix::Parse(r.prefix)) out.emplace_back(*range, r.why);
    }
    return out;
  }();
  for (const auto& [range, why] : refused) {
    if (masked.bits() >= range.bits() && range.Overlaps(masked)) return fmt::format("{} range", why);
  }
  return "";
}

std::string CoversRefusal(const IPAddr& ip) { return fmt::format("covers the underlay address {}", ip.String()); }

// The last address of a valid, masked network: its host bits set.
IPAddr LastAddress(const IPPrefix& masked) {
  auto b = masked.addr().bytes();
  const int len = masked.addr().BitLen() / 8;
  for (int i = 0; i < len; ++i) {
    const int keep = masked.bits() - i * 8;
    if (keep >= 8) continue;
    b[i] |= keep <= 0 ? 0xff : static_cast<uint8_t>(0xff >> keep);
  }
  return masked.addr().Is4() ? IPAddr::V4(b[0], b[1], b[2], b[3]) : IPAddr::V6(b);
}

// The texts ConfigUnderlay's answer is made from, in order.
template <typename Key>
void UnderlayInputs(Key& key, const models::Config& cfg) {
  // This must visit every text UnderlayAddresses reads. One read there but not added here could
  // change and ConfigUnderlay would still return the old set.
  key.Add(cfg.ConfigServer);
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    if (!*list) {
      key.AddCount(0);
      continue;
    }
    // The counts mark where each list ends, so moving a hub to the peers changes the key although
    // the texts stay the same.
    key.AddCount((*list)->size());
    for (const auto& p : **list) {
      key.Add(p.Endpoint);
      key.Add(p.PublicEndpoint);
    }
  }
}

}  // namespace

Underlay::Underlay(const std::vector<IPAddr>& in_order) { Build(in_order); }

Underlay::Underlay(std::shared_ptr<const Underlay> first, const std::vector<IPAddr>& then) : first_(std::move(first)) {
  if (!first_) {
    Build(then);
    return;
  }
  // An address first holds is found there before any added here.
  std::vector<IPAddr> more;
  for (const auto& ip : then) {
    // Looks the address up as a /32 or /128. Leaving out what first_ holds lets size() add the two
    // counts; invalid addresses are passed on because Build drops them.
    if (!ip.valid() || first_->FirstCovered(IPPrefix(ip, ip.BitLen())) == nullptr) more.push_back(ip);
  }
  Build(more);
}

void Underlay::Build(const std::vector<IPAddr>& in_order) {
  std::vector<std::pair<IPAddr, uint32_t>> named;
  named.reserve(in_order.size());
  for (size_t i = 0; i < in_order.size(); ++i) {
    // The index counts the invalid entries too. Gaps do no harm, as orders are only compared.
    if (in_order[i].valid()) named.emplace_back(in_order[i], static_cast<uint32_t>(i));
  }
  // By address, then order: the first of each run of repeats is the one
  // named first.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              named.end());
  sorted_.reserve(named.size());
  for (const auto& n : named) sorted_.push_back(n.first);
  leaves_ = named.size();
  tree_.assign(2 * leaves_, UINT64_MAX);
  // The order sits in the high half, so the smallest leaf is the address named first, and the low
  // half tells where it is in sorted_.
  for (size_t pos = 0; pos < leaves_; ++pos) tree_[leaves_ + pos] = (uint64_t{named[pos].second} << 32) | pos;
  // With no leaves, leaves_ - 1 wraps round to the largest size_t, and k < leaves_ ends the loop
  // before it touches the empty tree.
  for (size_t k = leaves_ - 1; k >= 1 && k < leaves_; --k) tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
}

// The pointer refers to an element of this set or of first_, so it is valid only as long as the
// set lives.
const IPAddr* Underlay::FirstCovered(const IPPrefix& net) const {
  if (first_) {
    if (const IPAddr* ip = first_->FirstCovered(net)) return ip;
  }
  if (!net.valid() || sorted_.empty()) return nullptr;
  const IPPrefix masked = net.Masked();
  // The covered addresses form one run of sorted_, from the network's first address to its last.
  // This relies on the order of IPAddr not mixing the two families within such a run.
  const auto lo = std::lower_bound(sorted_.begin(), sorted_.end(), masked.addr());
  if (lo == sorted_.end()) return nullptr;
  if (masked.IsSingleIP()) return *lo == masked.addr() ? &*lo : nullptr;
  const auto hi = std::upper_bound(lo, sorted_.end(), LastAddress(masked));
  if (lo == hi) return nullptr;
  // The least order over the leaves [l, r).
  uint64_t best = UINT64_MAX;
  // Climbs from the leaves to the root. An odd l is a right child whose parent also covers a leaf
  // outside the range, so it is taken alone; likewise an odd r leaves the left child before it to
  // be taken alone.
  for (size_t l = leaves_ + (lo - sorted_.begin()), r = leaves_ + (hi - sorted_.begin()); l < r; l /= 2, r /= 2) {
    if (l & 1) best = std::min(best, tree_[l++]);
    if (r & 1) best = std::min(best, tree_[--r]);
  }
  return &sorted_[best & 0xffffffffu];
}

std::string TunnelNetRefusal(const IPPrefix& net, const Underlay& underlay) {
  // Must come first: it also rejects an invalid net, so the code after it may mask.
  if (std::string why = FixedRefusal(net); !why.empty()) return why;
  if (const IPAddr* ip = underlay.FirstCovered(net)) return CoversRefusal(*ip);
  return "";
}

std::string TunnelNetRefusal(const IPPrefix& net, const std::vector<IPAddr>& underlay) {
  if (std::string why = FixedRefusal(net); !why.empty()) return why;
  const IPPrefix masked = net.Masked();
  for (const auto& ip : underlay) {
    if (masked.Contains(ip)) return CoversRefusal(ip);
  }
  return "";
}

std::vector<IPAddr> UnderlayAddresses(const models::Config& cfg) {
  std::vector<IPAddr> out;
  if (!cfg.ConfigServer.empty()) {
    if (auto ip = IPAddr::TryParse(RouteDestHost(cfg.ConfigServer))) out.push_back(ip->Unmap());
  }
  const auto& wg = cfg.Wireguard;
  if (wg.Servers) {
    for (const auto& hub : *wg.Servers) AddEndpoints(out, hub);
  }
  if (wg.Peers) {
    for (const auto& peer : *wg.Peers) AddEndpoints(out, peer);
  }
  return out;
}

std::shared_ptr<const Underlay> ConfigUnderlay(const models::Config& cfg) {
  struct Memo {
    std::string key;
    std::shared_ptr<const Underlay> underlay;
  };
  // The lock guards only the pointer. Comparing and building run outside it, and the local
  // shared_ptr keeps a memo alive that another thread replaces meanwhile.
  static std::mutex mu;
  static std::shared_ptr<const Memo> last;
  std::shared_ptr<const Memo> memo;
  {
    std::lock_guard lock(mu);
    memo = last;
  }
  if (memo) {
    TextKeyMatch match(memo->key);
    UnderlayInputs(match, cfg);
    if (match.Matches()) return memo->underlay;
  }
  TextKey key;
  UnderlayInputs(key, cfg);
  auto fresh = std::make_shared<const Memo>(Memo{key.Take(), std::make_shared<const Underlay>(UnderlayAddresses(cfg))});
  {
    std::lock_guard lock(mu);
    last = fresh;
  }
  // Returns its own set and not last, which another thread may have replaced by one for a
  // different configuration.
  return fresh->underlay;
}

bool UsableEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return false;
  if (auto ap = AddrPort::Parse(endpoint)) {
    const IPAddr ip = ap->addr().Unmap();
    return ap->port() != 0 && !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast() &&
           !ip.IsMulticast();
  }
  // A host name and a port.
  auto colon = endpoint.rfind(':');
  // A text in brackets that did not parse above is a malformed address and must not pass as a host
  // name.
  if (colon == std::string_view::npos || colon == 0 || endpoint.front() == '[') return false;
  std::string_view host = endpoint.substr(0, colon), port = endpoint.substr(colon + 1);
  // Five digits give at most 99999, so value cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  if (IPAddr::TryParse(host)) return false;  // an address with a bad port form
  // A bare IPv6 address fails as well: 2001:db8::1 splits into the host 2001:db8: and port 1, and
  // the colon is not accepted.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool HasUsableEndpoint(const models::Peer& peer) {
  for (const std::string* ep : {&peer.Endpoint, &peer.PublicEndpoint, &peer.LocalEndpoint, &peer.DiscoveredEndpoint}) {
    if (UsableEndpoint(*ep)) return true;
  }
  return false;
}

bool TunnelNetGuard::Allows(const IPPrefix& net, const Underlay& underlay, std::string_view owner) {
  std::string why = TunnelNetRefusal(net, underlay);
  if (why.empty()) return true;
  // The owner is not part of the key: two peers bringing the same network for the same reason
  // cause one warning, which names the first. A different underlay address is a new reason and
  // warns again.
  std::string key = fmt::format("{} {}", net.String(), why);
  {
    std::lock_guard lock(mu_);
    if (!warned_.insert(std::move(key)).second) return false;
  }
  // The owner's text is escaped so that a line break in it cannot split the warning.
  logging::Warnf(area_, "refusing {} of {} in the tunnel: {}", net.String(), EscapeLogText(owner, 256), why);
  return false;
}

std::vector<IPPrefix> TunnelNetGuard::Filter(const std::vector<IPPrefix>& nets, const Underlay& underlay,
                                             std::string_view owner) {
  std::vector<IPPrefix> out;
  out.reserve(nets.size());
  for (const auto& n : nets) {
    if (Allows(n, underlay, owner)) out.push_back(n);
  }
  return out;
}

namespace {
TunnelNetGuard& AgentGuard() {
  // Built on first use and shared by both functions below, so they also share the record of what
  // was warned about.
  static TunnelNetGuard guard("wireguard");
  return guard;
}
}  // namespace

bool AllowTunnelNet(const IPPrefix& net, const Underlay& underlay, std::string_view owner) {
  return AgentGuard().Allows(net, underlay, owner);
}

std::vector<IPPrefix> FilterTunnelNets(const std::vector<IPPrefix>& nets, const Underlay& underlay,
                                       std::string_view owner) {
  return AgentGuard().Filter(nets, underlay, owner);
}

}  // namespace palvenor::hostnet
