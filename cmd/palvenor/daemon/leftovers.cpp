/*
 * Clears firewall tables and IPv6 blocks that an earlier run left on the host, unless a tunnel is
 * still up. The decisions are kept apart from the system calls: CleanLeftovers works only through
 * the functions in LeftoverOps, and RealLeftoverOps binds those to nft, the firewall object and
 * the kernel. Failures are logged and never stop the caller.
 */
#include "cmd/palvenor/daemon/leftovers.h"

#include <fmt/ranges.h>

#include "intern/firewall/ipv6_blocks.h"
#include "intern/firewall/nft.h"
#include "intern/firewall/tables.h"
#include "intern/system/runner.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::daemon {

LeftoverOps RealLeftoverOps(std::shared_ptr<firewall::FirewallOps> fw) {
  LeftoverOps ops;
  ops.tunnel_running = [] { return wireguard::GetTunnelState(); };
  // Only the four tables named below are looked for, so tables of other programs are not reported.
  // The result follows the order of that list, not the order nft prints.
  ops.firewall_tables = [] {
    std::vector<std::string> present;
    auto run = firewall::RunNft(system::GetRunner(), {"list", "tables"});
    if (!run.ok()) return present;  // no nft, or nothing it can list
    const auto listing = firewall::ParseTableListing(run.result.out);
    for (auto t : {firewall::kFilterTable, firewall::kNatTable, firewall::kForwardTable, firewall::kRawTable}) {
      if (listing.HasTable(t)) present.emplace_back(t);
    }
    return present;
  };
  ops.remove_firewall = [fw] { return fw->SetupFirewallLinux(false); };
  ops.ipv6_blocks = [] { return firewall::ListIPv6Blocks(); };
  // Setting an empty list of wanted blocks is how all of them are removed.
  ops.remove_ipv6_blocks = [] { return firewall::SetIPv6Blocks({}); };
  return ops;
}

void CleanLeftovers(const LeftoverOps& ops) {
  if (ops.tunnel_running && ops.tunnel_running()) {
    logging::Debug("startup", "tunnel of an earlier run still up - the first sync takes over its firewall and routes");
    return;
  }
  // A step whose functions are not set is skipped. The names are read before the removal, because
  // afterwards nothing could tell the log what was there.
  if (ops.firewall_tables && ops.remove_firewall) {
    if (auto tables = ops.firewall_tables(); !tables.empty()) {
      if (auto st = ops.remove_firewall(); !st) {
        logging::Warnf("startup", "removing firewall tables left by an earlier run: {}", st.error());
      } else {
        logging::Infof("startup", "removed firewall tables left by an earlier run: {}", fmt::join(tables, ", "));
      }
    }
  }
  // This step runs even when the firewall removal failed. A failed listing removes nothing, since
  // it is then unknown whether any blocks exist.
  if (ops.ipv6_blocks && ops.remove_ipv6_blocks) {
    auto blocks = ops.ipv6_blocks();
    if (!blocks) {
      logging::Debugf("startup", "listing IPv6 blocks: {}", blocks.error());
    } else if (!blocks->empty()) {
      if (auto st = ops.remove_ipv6_blocks(); !st) {
        logging::Warnf("startup", "removing IPv6 blocks left by an earlier run: {}", st.error());
      } else {
        logging::Infof("startup", "removed IPv6 blocks left by an earlier run: {}", fmt::join(*blocks, ", "));
      }
    }
  }
}

}  // namespace palvenor::daemon
