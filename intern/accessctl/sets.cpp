// What goes into the two address sets.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/accessctl/accessctl.h"
#include "intern/common/log_text.h"
#include "intern/common/text_key.h"
#include "intern/firewall/firewall.h"
#include "intern/firewall/nft_values.h"
#include "intern/hostnet/tunnel_nets.h"
#include "intern/logging/logging.h"

namespace palvenor::accessctl {
namespace {

constexpr std::string_view kArea = "acl";

// An ordered list with a membership test: each address once, in the order
// first added.
class AddressList {
 public:
  void Add(const std::string& canonical) {
    if (seen_.insert(canonical).second) list_.push_back(canonical);
  }
  bool touched() const { return !list_.empty(); }
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> list_;
};

// A peer's address as the sets take it; empty for none or one that fails
// the address check (with a warning), so nothing unchecked reaches nft.
// A loopback, link-local or underlay address is no tunnel address and
// never a member either.
std::string Checked(const models::Peer& p, const hostnet::Underlay& underlay) {
  if (p.SecureIP.empty()) return {};
  auto ip = firewall::NftIPv4Addr(p.SecureIP);
  if (!ip) {
    logging::Warnf(kArea, "skipping {} in the access sets: {}", EscapeLogText(p.NodeID, 256), ip.error());
    return {};
  }
  auto net = IPPrefix::Parse(*ip + "/32");
  if (!net || !hostnet::AllowTunnelNet(*net, underlay, p.Name.empty() ? p.NodeID : p.Name)) return {};
  return *ip;
}

const std::vector<models::Peer>& ListOrEmpty(const std::optional<std::vector<models::Peer>>& l) {
  static const std::vector<models::Peer> kNone;
  return l ? *l : kNone;
}

size_t Size(const std::optional<std::vector<std::string>>& l) { return l ? l->size() : 0; }

// Everything of a configuration the members are computed from, in order,
// but the texts the underlay is made of (the configuration server and the
// endpoints): the node and account, the access list, and per hub and peer
// what the address check and the rights read. The underlay itself is
// matched by identity: ConfigUnderlay hands out the same object for as long
// as its texts stay the same.
template <typename Key>
void MemberInputs(Key& key, const models::Config& cfg) {
  key.Add(cfg.NodeID);
  key.Add(cfg.AccountID);
  const auto& self = cfg.Wireguard.Self;
  key.AddFlag(self.has_value());
  if (self) {
    key.AddFlag(self->AccessControl);
    key.AddCount(self->ACL.size());
    for (const auto& e : self->ACL) {
      key.Add(e.ID);
      key.AddFlag(e.Device);
      key.AddFlag(e.Network);
    }
  }
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    key.AddFlag(list->has_value());
    const auto& peers = ListOrEmpty(*list);
    key.AddCount(peers.size());
    for (const auto& p : peers) {
      key.Add(p.NodeID);
      key.Add(p.Name);
      key.Add(p.SecureIP);
      key.AddFlag(p.RelayHost);
    }
  }
}

ACLIPs CalculateACLIPsOver(const models::Config& cfg, const hostnet::Underlay& underlay);
std::vector<std::string> AllPeerSecureIPsOver(const models::Config& cfg, const hostnet::Underlay& underlay);

firewall::ACLMembers ComputeMembers(const models::Config& cfg, const hostnet::Underlay& underlay) {
  firewall::ACLMembers out;
  out.access_control = cfg.Wireguard.Self && cfg.Wireguard.Self->AccessControl;
  if (!out.access_control) {
    auto all = AllPeerSecureIPsOver(cfg, underlay);
    out.device = all;
    out.network = std::move(all);
    return out;
  }
  ACLIPs ips = CalculateACLIPsOver(cfg, underlay);
  out.device = std::move(ips.device);
  out.network = std::move(ips.network);
  return out;
}

ACLIPs CalculateACLIPsOver(const models::Config& cfg, const hostnet::Underlay& underlay) {
  AddressList device, network;
  const auto& servers = ListOrEmpty(cfg.Wireguard.Servers);
  const auto& peers = ListOrEmpty(cfg.Wireguard.Peers);
  for (const auto& s : servers) {
    const std::string ip = Checked(s, underlay);
    if (!ip.empty()) {
      device.Add(ip);
      network.Add(ip);
    }
    logging::Tracef(kArea, "+ infra server {} ({})", EscapeLogText(s.NodeID, 256), EscapeLogText(s.SecureIP, 64));
  }
  for (const auto& p : peers) {
    if (!p.RelayHost) continue;
    const std::string ip = Checked(p, underlay);
    if (!ip.empty()) {
      device.Add(ip);
      network.Add(ip);
    }
    logging::Tracef(kArea, "+ infra relay {} ({})", EscapeLogText(p.NodeID, 256), EscapeLogText(p.SecureIP, 64));
  }
  static const models::ACL kNoEntries;
  const auto& self = cfg.Wireguard.Self;
  const auto expanded = ExpandACL(self ? self->ACL : kNoEntries, peers, cfg.NodeID, cfg.AccountID);
  for (const auto& p : peers) {
    auto it = expanded.find(p.NodeID);
    if (it == expanded.end()) {
      logging::Tracef(kArea, "- skipped {} ({}) - no matching ACL entry", EscapeLogText(p.NodeID, 256), EscapeLogText(p.SecureIP, 64));
      continue;
    }
    if (!it->second.Device && !it->second.Network) continue;
    const std::string ip = Checked(p, underlay);
    if (it->second.Device) {
      if (!ip.empty()) device.Add(ip);
      logging::Tracef(kArea, "+ device {} ({})", EscapeLogText(p.NodeID, 256), EscapeLogText(p.SecureIP, 64));
    }
    if (it->second.Network) {
      if (!ip.empty()) network.Add(ip);
      logging::Tracef(kArea, "+ network {} ({})", EscapeLogText(p.NodeID, 256), EscapeLogText(p.SecureIP, 64));
    }
  }
  ACLIPs out;
  if (device.touched()) out.device = device.Take();
  if (network.touched()) out.network = network.Take();
  logging::Debugf(kArea, "ACL IPs: device={} network={} (incl. infrastructure)", Size(out.device), Size(out.network));
  return out;
}

std::vector<std::string> AllPeerSecureIPsOver(const models::Config& cfg, const hostnet::Underlay& underlay) {
  AddressList all;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    for (const auto& p : ListOrEmpty(*list)) {
      if (std::string ip = Checked(p, underlay); !ip.empty()) all.Add(ip);
    }
  }
  return all.Take();
}

}  // namespace

ACLIPs CalculateACLIPs(const models::Config& cfg) { return CalculateACLIPsOver(cfg, *hostnet::ConfigUnderlay(cfg)); }

std::vector<std::string> allPeerSecureIPs(const models::Config& cfg) {
  return AllPeerSecureIPsOver(cfg, *hostnet::ConfigUnderlay(cfg));
}

firewall::ACLMembers ACLSetMembers(const models::Config& cfg) {
  return ACLMemberCache::Shared().Members(cfg);
}

firewall::ACLMembers ACLMemberCache::Members(const models::Config& cfg) {
  std::shared_ptr<const hostnet::Underlay> underlay = hostnet::ConfigUnderlay(cfg);
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = last_;
  }
  if (entry && entry->underlay == underlay) {
    TextKeyMatch match(entry->key);
    MemberInputs(match, cfg);
    if (match.Matches()) return entry->members;
  }
  TextKey key;
  MemberInputs(key, cfg);
  firewall::ACLMembers members = ComputeMembers(cfg, *underlay);
  auto fresh = std::make_shared<const Entry>(Entry{key.Take(), std::move(underlay), std::move(members)});
  {
    std::lock_guard lock(mu_);
    last_ = fresh;
    ++computed_;
  }
  return fresh->members;
}

size_t ACLMemberCache::computed() const {
  std::lock_guard lock(mu_);
  return computed_;
}

ACLMemberCache& ACLMemberCache::Shared() {
  static ACLMemberCache cache;
  return cache;
}

}  // namespace palvenor::accessctl
