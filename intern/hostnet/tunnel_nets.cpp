#include "intern/hostnet/tunnel_nets.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "intern/common/log_text.h"
#include "intern/hostnet/addrlist.h"
#include "intern/logging/logging.h"

namespace palvenor::hostnet {
namespace {

// The fixed ranges of a family that never belong in the tunnel.
struct Range {
  const char* prefix;
  const char* why;
};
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
  for (const std::string* ep : {&p.Endpoint, &p.PublicEndpoint}) {
    if (auto ip = EndpointAddress(*ep)) out.push_back(*ip);
  }
}

}  // namespace

std::string TunnelNetRefusal(const IPPrefix& net, const std::vector<IPAddr>& underlay) {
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
  // A peer's tunnel address is one IPv4 address, checked against every
  // endpoint of the configuration: a word compare, not a mask per endpoint.
  const IPAddr want = masked.addr();
  auto refuse = [](const IPAddr& ip) { return fmt::format("covers the underlay address {}", ip.String()); };
  if (masked.IsSingleIP() && want.Is4()) {
    auto word = [](const IPAddr& ip) {
      uint32_t w;
      std::memcpy(&w, ip.bytes().data(), sizeof w);
      return w;
    };
    const uint32_t want_word = word(want);
    for (const auto& ip : underlay) {
      if (ip.Is4() && word(ip) == want_word) return refuse(ip);
    }
    return "";
  }
  for (const auto& ip : underlay) {
    if (masked.Contains(ip)) return refuse(ip);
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

bool UsableEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return false;
  if (auto ap = AddrPort::Parse(endpoint)) {
    const IPAddr ip = ap->addr().Unmap();
    return ap->port() != 0 && !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast() &&
           !ip.IsMulticast();
  }
  // A host name and a port.
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || endpoint.front() == '[') return false;
  std::string_view host = endpoint.substr(0, colon), port = endpoint.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  if (IPAddr::TryParse(host)) return false;  // an address with a bad port form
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

bool TunnelNetGuard::Allows(const IPPrefix& net, const std::vector<IPAddr>& underlay, std::string_view owner) {
  std::string why = TunnelNetRefusal(net, underlay);
  if (why.empty()) return true;
  std::string key = fmt::format("{} {}", net.String(), why);
  {
    std::lock_guard lock(mu_);
    if (!warned_.insert(std::move(key)).second) return false;
  }
  logging::Warnf(area_, "refusing {} of {} in the tunnel: {}", net.String(), EscapeLogText(owner, 256), why);
  return false;
}

std::vector<IPPrefix> TunnelNetGuard::Filter(const std::vector<IPPrefix>& nets, const std::vector<IPAddr>& underlay,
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
  static TunnelNetGuard guard("wireguard");
  return guard;
}
}  // namespace

bool AllowTunnelNet(const IPPrefix& net, const std::vector<IPAddr>& underlay, std::string_view owner) {
  return AgentGuard().Allows(net, underlay, owner);
}

std::vector<IPPrefix> FilterTunnelNets(const std::vector<IPPrefix>& nets, const std::vector<IPAddr>& underlay,
                                       std::string_view owner) {
  return AgentGuard().Filter(nets, underlay, owner);
}

}  // namespace palvenor::hostnet
