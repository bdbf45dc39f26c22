/*
 * Keeps nft's DNAT rules and the set of LAN addresses in step with a list of virtual devices.
 * SyncVDevNAT checks the addresses, has the set replaced if its members differ, deletes the old
 * DNAT rules and adds one per valid device. The last list written is remembered in
 * `remembered_targets_`, which must be cleared whenever the set is made afresh. The firewall lock
 * is taken again by methods that SyncVDevNAT calls while holding it, so it has to allow nesting
 * within one thread.
 */
#include "intern/firewall/vdev_nat.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "intern/firewall/firewall.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/nft_values.h"
#include "intern/firewall/tables.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

// Order is ignored. Equal size plus one-way inclusion is enough only when neither list repeats a
// member, which SyncVDevNAT ensures for the lists it passes.
bool SameMembers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

// Without this, an unchanged device list would match the memory and a newly built, empty set would
// never be filled.
void Firewall::ForgetVDevTargets() {
  auto lock = Lock();
  remembered_targets_.clear();
}

// Takes the digits after the first marker and stops at anything else: "# handle 17\r" gives "17",
// while "# handle x12" gives "".
std::string extractHandle(std::string_view line) {
  constexpr std::string_view kMarker = "# handle ";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return {};
  size_t i = at + kMarker.size();
  const size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return std::string(line.substr(start, i - start));
}

bool Firewall::UpdateVDevTargetsSet(const std::vector<std::string>& targets) {
  auto lock = Lock();
  if (!nft_.SetExists(kNatTable, kVDevTargetsSet)) {
    // The firewall is not built; whatever set a later build makes starts
    // empty, so nothing written before counts any more.
    remembered_targets_.clear();
    return false;
  }
  // An empty memory stands for an empty set, so a first call without targets succeeds without a
  // write.
  if (SameMembers(targets, remembered_targets_)) {
    logging::Tracef(kArea, "vdev_targets unchanged ({} IPs), skipping update", targets.size());
    return true;
  }
  // Flush and add travel in one batch, so the masquerade rule never sees a half-filled set.
  if (auto st = nft_.InstallNFTRulesAtomic(ReplaceSetStatements(kNatTable, kVDevTargetsSet, targets)); !st) {
    logging::Errorf(kArea, "Failed to update vdev_targets atomically: {}", st.error());
    return false;
  }
  // Stored only after success; after a failed batch the old list stays, so the next call with the
  // new one tries again.
  remembered_targets_ = targets;
  logging::Debugf(kArea, "Updated vdev_targets set with {} IPs", targets.size());
  return true;
}

// Takes no lock itself; SyncVDevNAT holds it around the call. The rule text is built from the
// checked values, not from the arguments.
Status Firewall::AddVDevDNAT(std::string_view secure_ip, std::string_view target_ip) {
  auto secure = NftIPv4Addr(secure_ip);
  if (!secure) return Fail(Wrap("adding DNAT rule", secure.error()));
  auto target = NftIPv4Addr(target_ip);
  if (!target) return Fail(Wrap("adding DNAT rule", target.error()));
  if (auto st = nft_.AddRule(kNatTable, "forwards", fmt::format("ip daddr {} dnat to {}", *secure, *target)); !st) {
    return Fail(Wrap("adding DNAT rule", st.error()));
  }
  logging::Debugf(kArea, "VDev DNAT added: {} -> {}", *secure, *target);
  return {};
}

void Firewall::RemoveVDevDNATRules() {
  auto lock = Lock();
  auto run = nft_.Run({"-a", "list", "chain", "ip", std::string(kNatTable), "forwards"});
  if (!run.ok()) return;
  const std::string listing = run.result.combined();
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the listing, and the next `pos`
    // ends the loop.
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line(listing.data() + pos, nl - pos);
    pos = nl + 1;
    // The chain's header line and unrelated rules carry handles too, so both phrases must be
    // present before a line's handle is used for deletion.
    if (line.find("ip daddr") == std::string_view::npos || line.find("dnat to") == std::string_view::npos) continue;
    const std::string handle = extractHandle(line);
    if (handle.empty()) continue;
    (void)nft_.Run({"delete", "rule", "ip", std::string(kNatTable), "forwards", "handle", handle});
  }
}

Status Firewall::SyncVDevNAT(const std::vector<VDevNAT>& devices, VDevNATReport* report) {
  // Reset before any return, so a caller reusing its report sees false for every device not put in
  // place by this call.
  if (report != nullptr) report->in_place.assign(devices.size(), false);
  if (nft_.Legacy()) {
    logging::Debug(kArea, "VDev IPTables not implemented");
    return {};
  }
  // One call at a time, and no build in between: the deletions and
  // additions of two calls never interleave.
  auto lock = Lock();

  // Both addresses canonical, or the device is left out.
  std::vector<std::optional<std::pair<std::string, std::string>>> checked;
  // Holds one entry per device, empty for skipped ones, so index i means the same device here, in
  // `devices` and in the report.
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
    // Two devices may share a LAN address: it enters the set once, yet each gets its own rule. The
    // copy is made here because `target` is moved from just below.
    if (std::find(targets.begin(), targets.end(), *target) == targets.end()) targets.push_back(*target);
    checked.emplace_back(std::pair{std::move(*secure), std::move(*target)});
  }

  // A failed set write does not stop the rules from being rebuilt, but it keeps every device of
  // this call out of the report.
  const bool set_holds_targets = UpdateVDevTargetsSet(targets);
  RemoveVDevDNATRules();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!checked[i]) continue;
    if (auto st = AddVDevDNAT(checked[i]->first, checked[i]->second); !st) {
      logging::Debugf(kArea, "Failed to add VDev DNAT for {}: {}", devices[i].Name, st.error());
      continue;
    }
    if (report != nullptr) report->in_place[i] = set_holds_targets;
  }
  logging::Debugf(kArea, "VDev NAT synced: {} devices", devices.size());
  // Success is returned even when single devices failed; the report is where the caller learns
  // which ones work.
  return {};
}

}  // namespace palvenor::firewall
