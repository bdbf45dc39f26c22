// Loading the two access sets (the members come from accessctl), and the
// log of the members that entered and left them.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "intern/firewall/firewall.h"
#include "intern/firewall/iptables_legacy.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

constexpr std::string_view kACLArea = "acl";

std::set<std::string> AsSet(const std::optional<std::vector<std::string>>& l) {
  return l ? std::set<std::string>(l->begin(), l->end()) : std::set<std::string>{};
}

size_t Size(const std::optional<std::vector<std::string>>& l) { return l ? l->size() : 0; }

const std::vector<std::string>& Members(const std::optional<std::vector<std::string>>& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

}  // namespace

void Firewall::UpdateACLs(const models::Config& cfg) {
  if (!options_.acl_members) {
    logging::Debug(kACLArea, "no access-set source; the access sets are left as they are");
    return;
  }
  const bool legacy = LegacyFirewallInForce(cfg);
  ACLMembers members = options_.acl_members(cfg);
  if (!members.access_control) {
    logging::Trace(kACLArea, "Access control not enforced; populating sets with all peers (drop rules become no-ops)");
    UpdateFirewallACLs(members.device, members.network, legacy);
    return;
  }
  LogACLTransitions(members.device, members.network);
  // With access control on, a list with no address still replaces the set:
  // keeping the old members would keep a revoked peer's access.
  UpdateFirewallACLs(members.device.value_or(std::vector<std::string>{}),
                     members.network.value_or(std::vector<std::string>{}), legacy);
}

// Loads the network set; false when its batch failed (logged).
bool Firewall::LoadNetworkSet(const std::optional<std::vector<std::string>>& network) {
  auto batch = ReplaceSetStatements(kForwardTable, kACLNetworkSet, Members(network));
  if (auto st = nft_.InstallNFTRulesAtomic(batch); !st) {
    logging::Errorf(kACLArea, "Failed to update acl_network_ips: {}", st.error());
    return false;
  }
  logging::Tracef(kACLArea, "Updated acl_network_ips with {} IPs", Size(network));
  return true;
}

void Firewall::UpdateFirewallACLs(const std::optional<std::vector<std::string>>& device,
                                  const std::optional<std::vector<std::string>>& network, bool legacy) {
  if (!device && !network) return;
  // The verification, a rebuild and both batches as one step against
  // other table changes.
  auto lock = Lock();
  // Both sets hold these members already when they were loaded with them and
  // nothing in nftables changed since (the generation is the same): nothing
  // to run. Any change by anyone, a removed table or a flushed set included,
  // moves the generation on, and the sets are verified and loaded again.
  // The iptables form is verified through iptables, which the generation
  // does not cover: it is loaded every time.
  if (loaded_ && !legacy && loaded_->device == Members(device) && loaded_->network == Members(network)) {
    if (auto now = ReadGeneration(); now && *now == loaded_->generation) {
      logging::Tracef(kACLArea, "nftables ACL sets unchanged: device={} network={}", Size(device), Size(network));
      return;
    }
  }
  loaded_.reset();
  if (auto st = VerifyFirewallSetup(legacy); !st) {
    logging::Warnf(kACLArea, "Firewall structure missing (external reload?), rebuilding: {}", st.error());
    if (auto rebuilt = SetupFirewallLinux(true); !rebuilt) {
      logging::Errorf(kACLArea, "Failed to rebuild firewall for ACL update: {}", rebuilt.error());
      return;
    }
  }
  auto batch = ReplaceSetStatements(kFilterTable, kACLDeviceSet, Members(device));
  if (auto st = nft_.InstallNFTRulesAtomic(batch); !st) {
    logging::Errorf(kACLArea, "Failed to update acl_device_ips: {}", st.error());
    return;
  }
  const bool network_loaded = LoadNetworkSet(network);
  logging::Debugf(kACLArea, "Updated nftables ACL sets: device={} network={}", Size(device), Size(network));
  if (!network_loaded || legacy) return;
  // Read under the firewall lock, so no change of this process falls
  // between the batches and the reading.
  if (auto generation = ReadGeneration()) {
    loaded_ = Loaded{.device = Members(device), .network = Members(network), .generation = *generation};
  }
}

void Firewall::PushNetworkACLs(const std::optional<std::vector<std::string>>& network) {
  auto lock = Lock();
  (void)LoadNetworkSet(network);
}

std::pair<std::vector<std::string>, std::vector<std::string>> DiffSets(const std::set<std::string>& previous,
                                                                       const std::set<std::string>& current) {
  std::vector<std::string> added, removed;
  // std::set iterates in ascending byte order already.
  std::set_difference(current.begin(), current.end(), previous.begin(), previous.end(), std::back_inserter(added));
  std::set_difference(previous.begin(), previous.end(), current.begin(), current.end(), std::back_inserter(removed));
  return {std::move(added), std::move(removed)};
}

void Firewall::LogACLTransitions(const std::optional<std::vector<std::string>>& device,
                                 const std::optional<std::vector<std::string>>& network) {
  std::lock_guard lock(transitions_mu_);
  std::set<std::string> dev = AsSet(device), net = AsSet(network);
  if (recorded_) {
    auto log_diff = [](std::string_view what, const std::set<std::string>& prev, const std::set<std::string>& cur) {
      auto [added, removed] = DiffSets(prev, cur);
      if (added.empty() && removed.empty()) return;
      logging::Infof(kACLArea, "{} set: +{} -{} (added: {}) (removed: {})", what, added.size(), removed.size(),
                     fmt::join(added, ","), fmt::join(removed, ","));
    };
    log_diff("Device", prev_device_, dev);
    log_diff("Network", prev_network_, net);
  }
  prev_device_ = std::move(dev);
  prev_network_ = std::move(net);
  recorded_ = true;
}

}  // namespace palvenor::firewall
