// The two address sets: what goes in, loading them, and the transition log.
#include <algorithm>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/accessctl/accessctl.h"
#include "intern/common/log_text.h"
#include "intern/firewall/generation.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/nft_values.h"
#include "intern/firewall/tables.h"
#include "intern/firewall/verify.h"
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
std::string Checked(const models::Peer& p, const std::vector<IPAddr>& underlay) {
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

// The members both sets were last loaded with, and the ruleset generation
// right after; guarded by the firewall lock.
struct Loaded {
  std::vector<std::string> device, network;
  firewall::RulesetGeneration generation;
};
std::optional<Loaded> g_loaded;

std::mutex g_transitions_mu;
std::set<std::string> g_prev_device, g_prev_network;
bool g_recorded = false;

std::set<std::string> AsSet(const std::optional<std::vector<std::string>>& l) {
  return l ? std::set<std::string>(l->begin(), l->end()) : std::set<std::string>{};
}

size_t Size(const std::optional<std::vector<std::string>>& l) { return l ? l->size() : 0; }

const std::vector<std::string>& Members(const std::optional<std::vector<std::string>>& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

}  // namespace

ACLIPs CalculateACLIPs(const models::Config& cfg) {
  const std::vector<IPAddr> underlay = hostnet::UnderlayAddresses(cfg);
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

std::vector<std::string> allPeerSecureIPs(const models::Config& cfg) {
  const std::vector<IPAddr> underlay = hostnet::UnderlayAddresses(cfg);
  AddressList all;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers}) {
    for (const auto& p : ListOrEmpty(*list)) {
      if (std::string ip = Checked(p, underlay); !ip.empty()) all.Add(ip);
    }
  }
  return all.Take();
}

void UpdateACLs(const models::Config& cfg) {
  const bool on = cfg.Wireguard.Self && cfg.Wireguard.Self->AccessControl;
  const bool legacy = firewall::LegacyFirewallInForce(cfg);
  if (!on) {
    logging::Trace(kArea, "Access control not enforced; populating sets with all peers (drop rules become no-ops)");
    const auto all = allPeerSecureIPs(cfg);
    updateFirewallACLs(all, all, legacy);
    return;
  }
  ACLIPs ips = CalculateACLIPs(cfg);
  logACLTransitions(ips.device, ips.network);
  // With access control on, a list with no address still replaces the set:
  // keeping the old members would keep a revoked peer's access.
  updateFirewallACLs(ips.device.value_or(std::vector<std::string>{}),
                     ips.network.value_or(std::vector<std::string>{}), legacy);
}

namespace {

// Loads the network set; false when its batch failed (logged).
bool LoadNetworkSet(const std::optional<std::vector<std::string>>& network) {
  auto batch = firewall::ReplaceSetStatements(firewall::kForwardTable, firewall::kACLNetworkSet, Members(network));
  if (auto st = firewall::InstallNFTRulesAtomic(batch); !st) {
    logging::Errorf(kArea, "Failed to update acl_network_ips: {}", st.error());
    return false;
  }
  logging::Tracef(kArea, "Updated acl_network_ips with {} IPs", Size(network));
  return true;
}

}  // namespace

void updateFirewallACLs(const std::optional<std::vector<std::string>>& device,
                        const std::optional<std::vector<std::string>>& network, bool legacy) {
  if (!device && !network) return;
  // The verification, a rebuild and both batches as one step against
  // other table changes.
  auto lock = firewall::LockFirewall();
  // Both sets hold these members already when they were loaded with them and
  // nothing in nftables changed since (the generation is the same): nothing
  // to run. Any change by anyone, a removed table or a flushed set included,
  // moves the generation on, and the sets are verified and loaded again.
  // The iptables form is verified through iptables, which the generation
  // does not cover: it is loaded every time.
  if (g_loaded && !legacy && g_loaded->device == Members(device) && g_loaded->network == Members(network)) {
    if (auto now = firewall::CurrentRulesetGeneration(); now && *now == g_loaded->generation) {
      logging::Tracef(kArea, "nftables ACL sets unchanged: device={} network={}", Size(device), Size(network));
      return;
    }
  }
  g_loaded.reset();
  if (auto st = firewall::VerifyFirewallSetup(legacy); !st) {
    logging::Warnf(kArea, "Firewall structure missing (external reload?), rebuilding: {}", st.error());
    if (auto rebuilt = firewall::SetupFirewallLinux(true); !rebuilt) {
      logging::Errorf(kArea, "Failed to rebuild firewall for ACL update: {}", rebuilt.error());
      return;
    }
  }
  auto batch = firewall::ReplaceSetStatements(firewall::kFilterTable, firewall::kACLDeviceSet, Members(device));
  if (auto st = firewall::InstallNFTRulesAtomic(batch); !st) {
    logging::Errorf(kArea, "Failed to update acl_device_ips: {}", st.error());
    return;
  }
  const bool network_loaded = LoadNetworkSet(network);
  logging::Debugf(kArea, "Updated nftables ACL sets: device={} network={}", Size(device), Size(network));
  if (!network_loaded || legacy) return;
  // Read under the firewall lock, so no change of this process falls
  // between the batches and the reading.
  if (auto generation = firewall::CurrentRulesetGeneration()) {
    g_loaded = Loaded{.device = Members(device), .network = Members(network), .generation = *generation};
  }
}

void pushNetworkACLs(const std::optional<std::vector<std::string>>& network) {
  auto lock = firewall::LockFirewall();
  (void)LoadNetworkSet(network);
}

std::pair<std::vector<std::string>, std::vector<std::string>> diffSets(const std::set<std::string>& previous,
                                                                       const std::set<std::string>& current) {
  std::vector<std::string> added, removed;
  // std::set iterates in ascending byte order already.
  std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(), std::back_inserter(added));
  std::set_difference(previous.begin(), previous.end(), current.begin(), current.end(), std::back_inserter(removed));
  return {std::move(added), std::move(removed)};
}

void logACLTransitions(const std::optional<std::vector<std::string>>& device,
                       const std::optional<std::vector<std::string>>& network) {
  std::lock_guard lock(g_transitions_mu);
  std::set<std::string> dev = AsSet(device), net = AsSet(network);
  if (g_recorded) {
    auto log_diff = [](std::string_view what, const std::set<std::string>& prev, const std::set<std::string>& cur) {
      auto [added, removed] = diffSets(prev, cur);
      if (added.empty() && removed.empty()) return;
      logging::Infof(kArea, "{} set: +{} -{} (added: {}) (removed: {})", what, added.size(), removed.size(),
                     fmt::join(added, ","), fmt::join(removed, ","));
    };
    log_diff("Device", g_prev_device, dev);
    log_diff("Network", g_prev_network, net);
  }
  g_prev_device = std::move(dev);
  g_prev_network = std::move(net);
  g_recorded = true;
}

void ResetTransitionsForTesting() {
  {
    std::lock_guard lock(g_transitions_mu);
    g_prev_device.clear();
    g_prev_network.clear();
    g_recorded = false;
  }
  auto lock = firewall::LockFirewall();
  g_loaded.reset();
}

}  // namespace palvenor::accessctl
