#include "intern/firewall/vdev_nat.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "intern/firewall/nft.h"
#include "intern/firewall/nft_values.h"
#include "intern/firewall/tables.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

// The member list last written to vdev_targets with success; guarded by the
// firewall lock.
std::vector<std::string> g_remembered_targets;

bool SameMembers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

void ForgetVDevTargets() {
  auto lock = LockFirewall();
  g_remembered_targets.clear();
}

std::string extractHandle(std::string_view line) {
  constexpr std::string_view kMarker = "# handle ";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return {};
  size_t i = at + kMarker.size();
  const size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return std::string(line.substr(start, i - start));
}

bool updateVDevTargetsSet(const std::vector<std::string>& targets) {
  auto lock = LockFirewall();
  if (!SetExists(kNatTable, kVDevTargetsSet)) {
    // The firewall is not built; whatever set a later build makes starts
    // empty, so nothing written before counts any more.
    g_remembered_targets.clear();
    return false;
  }
  if (SameMembers(targets, g_remembered_targets)) {
    logging::Tracef(kArea, "vdev_targets unchanged ({} IPs), skipping update", targets.size());
    return true;
  }
  if (auto st = InstallNFTRulesAtomic(ReplaceSetStatements(kNatTable, kVDevTargetsSet, targets)); !st) {
    logging::Errorf(kArea, "Failed to update vdev_targets atomically: {}", st.error());
    return false;
  }
  g_remembered_targets = targets;
  logging::Debugf(kArea, "Updated vdev_targets set with {} IPs", targets.size());
  return true;
}

Status addVDevDNAT(std::string_view secure_ip, std::string_view target_ip) {
  auto secure = NftIPv4Addr(secure_ip);
  if (!secure) return Fail(Wrap("adding DNAT rule", secure.error()));
  auto target = NftIPv4Addr(target_ip);
  if (!target) return Fail(Wrap("adding DNAT rule", target.error()));
  if (auto st = AddRule(kNatTable, "forwards", fmt::format("ip daddr {} dnat to {}", *secure, *target)); !st) {
    return Fail(Wrap("adding DNAT rule", st.error()));
  }
  logging::Debugf(kArea, "VDev DNAT added: {} -> {}", *secure, *target);
  return {};
}

void removeVDevDNATRules() {
  auto lock = LockFirewall();
  auto run = RunNft({"-a", "list", "chain", "ip", std::string(kNatTable), "forwards"});
  if (!run.ok()) return;
  const std::string listing = run.result.combined();
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line(listing.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.find("ip daddr") == std::string_view::npos || line.find("dnat to") == std::string_view::npos) continue;
    const std::string handle = extractHandle(line);
    if (handle.empty()) continue;
    (void)RunNft({"delete", "rule", "ip", std::string(kNatTable), "forwards", "handle", handle});
  }
}

Status SyncVDevNAT(const std::vector<VDevNAT>& devices, bool legacy_firewall, VDevNATReport* report) {
  if (report != nullptr) report->in_place.assign(devices.size(), false);
  if (legacy_firewall) {
    logging::Debug(kArea, "VDev IPTables not implemented");
    return {};
  }
  // One call at a time, and no build in between: the deletions and
  // additions of two calls never interleave.
  auto lock = LockFirewall();

  // Both addresses canonical, or the device is left out.
  std::vector<std::optional<std::pair<std::string, std::string>>> checked;
  checked.reserve(devices.size());
  std::vector<std::string> targets;
  for (const auto& dev : devices) {
    auto secure = NftIPv4Addr(dev.SecureIP);
    auto target = NftIPv4Addr(dev.TargetIP);
    if (!secure || !target) {
      logging::Warnf(kArea, "skipping virtual device {:?}: {}", dev.Name, !secure ? secure.error() : target.error());
      checked.emplace_back(std::nullopt);
      continue;
    }
    if (std::find(targets.begin(), targets.end(), *target) == targets.end()) targets.push_back(*target);
    checked.emplace_back(std::pair{std::move(*secure), std::move(*target)});
  }

  const bool set_holds_targets = updateVDevTargetsSet(targets);
  removeVDevDNATRules();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!checked[i]) continue;
    if (auto st = addVDevDNAT(checked[i]->first, checked[i]->second); !st) {
      logging::Debugf(kArea, "Failed to add VDev DNAT for {}: {}", devices[i].Name, st.error());
      continue;
    }
    if (report != nullptr) report->in_place[i] = set_holds_targets;
  }
  logging::Debugf(kArea, "VDev NAT synced: {} devices", devices.size());
  return {};
}

}  // namespace palvenor::firewall
