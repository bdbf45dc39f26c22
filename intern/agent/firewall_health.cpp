#include "intern/agent/firewall_health.h"

#include <memory>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "intern/agent/sync_services.h"
#include "intern/common/worker_pool.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kFwArea = "firewall";

}  // namespace


// The iptables form: LegacyFirewall set in the Kestrova build.
static bool LegacyFirewall(const models::Config& cfg) { return cfg.LegacyFirewall && paths::IsKestrova(); }

bool ForwardingMatters(const models::Config& cfg, const stores::DevicesManager& devices) {
  const auto& self = cfg.Wireguard.Self;
  if (self && (self->RelayHost || self->NetworkGateway)) return true;
  if (paths::IsKestrova()) return true;
  return !devices.GetDevices().empty();
}

void ApplyFirewallSettings(FirewallOps& fw, const config::ConfigManager& config) {
  fw.UpdateACLs(*config.Snapshot());
}
bool checkFirewallConfigChanged(FirewallHealth& health, const models::Config& cfg, FirewallOps& fw) {
  if (!cfg.Wireguard.Self) return false;
  const auto& self = *cfg.Wireguard.Self;
  if (!health.settings.initialized) {
    health.settings = {true, self.RelayHost, self.NetworkGateway, self.AccessControl};
    logging::Debugf(kFwArea, "config cache initialized: RelayHost={}, NetworkGateway={}, AccessControl={}",
                    self.RelayHost, self.NetworkGateway, self.AccessControl);
    return false;
  }
  bool changed = false;
  if (self.RelayHost != health.settings.relay_host) {
    logging::Infof(kFwArea, "RelayHost changed: {} -> {}", health.settings.relay_host, self.RelayHost);
    changed = true;
  }
  if (self.NetworkGateway != health.settings.network_gateway) {
    logging::Infof(kFwArea, "NetworkGateway changed: {} -> {}", health.settings.network_gateway, self.NetworkGateway);
    changed = true;
  }
  if (self.AccessControl != health.settings.access_control) {
    logging::Infof(kFwArea, "AccessControl changed: {} -> {}", health.settings.access_control, self.AccessControl);
    changed = true;
  }
  health.settings = {true, self.RelayHost, self.NetworkGateway, self.AccessControl};
  if (!changed) return false;
  logging::Infof(kFwArea, "firewall-affecting settings changed, reconfiguring");
  if (auto st = fw.SetupFirewallLinux(true); !st) {
    logging::Errorf(kFwArea, "firewall reconfiguration failed: {}", st.error());
  }
  fw.UpdateACLs(cfg);
  return true;
}

void RepairAndReportForeignFirewalls(FirewallHealth& health, const models::Config& cfg, FirewallOps& ops, ConnectivityOps& conn,
                                     const stores::DevicesManager& devices) {
  FirewallOps* fw = &ops;
  const bool forwarding = ForwardingMatters(cfg, devices);
  const int port = conn.ProxyPort();
  const std::string iface = paths::WgInterface();
  // Other firewalls are read from the nftables ruleset (firewalld, when it
  // runs, through its own tool). The same ruleset generation with the same
  // port, interface and forwarding, after a look that repaired nothing and
  // found no firewalld running, gives the same findings again: the report
  // stands as it is.
  const auto generation = LegacyFirewall(cfg) ? std::nullopt : fw->RulesetGeneration();
  std::optional<FirewallHealth::ForeignChecked> now;
  if (generation) now = FirewallHealth::ForeignChecked{*generation, port, iface, forwarding};
  if (now && now == health.foreign_checked) {
    logging::Trace(kFwArea, "other firewalls unchanged since the last look");
    return;
  }
  health.foreign_checked.reset();
  const auto actions = fw->RepairForeignFirewalls(port, iface, forwarding);
  for (const auto& action : actions) logging::Infof(kFwArea, "{}", action);

  std::vector<std::string> blocking;
  // Whether the findings hold until the ruleset changes: every look
  // answered, no firewalld, nothing repaired.
  bool settled = actions.empty();
  auto fd = fw->CheckFirewalld(port, iface);
  if (!fd || fd->Running) settled = false;
  if (fd && fd->Running) {
    if (!fd->Finding.Trusted || !fd->Finding.PortOK) blocking.push_back(fd->Finding.String());
  }
  if (auto in = fw->CheckInboundFirewall(port, iface)) {
    for (const auto& b : *in) blocking.push_back("inbound " + b.String());
  } else {
    settled = false;
  }
  if (forwarding) {
    if (auto fwd = fw->CheckForwardFirewall(iface)) {
      for (const auto& b : *fwd) blocking.push_back("forward " + b.String());
    } else {
      settled = false;
    }
  }
  if (settled) health.foreign_checked = now;
  std::string report = fmt::format("{}", fmt::join(blocking, "; "));
  if (report == health.last_foreign_report) return;
  health.last_foreign_report = report;
  if (!report.empty()) {
    logging::Warnf(kFwArea,
                   "another firewall on this computer is blocking Palvenor traffic and could not be fixed "
                   "automatically; run 'sudo palvenor doctor' for the fix ({})",
                   report);
  } else {
    logging::Infof(kFwArea, "no other firewall is blocking Palvenor");
  }
}

void CheckAndRepairFirewall(FirewallHealth& health, const std::shared_ptr<FirewallOps>& fw, ConnectivityOps& conn,
                            const config::ConfigManager& config, const stores::DevicesManager& devices) {
  const std::shared_ptr<const models::Config> snapshot = config.Snapshot();
  const models::Config& cfg = *snapshot;
  fw->EnsureLoopbackPath();
  RepairAndReportForeignFirewalls(health, cfg, *fw, conn, devices);
  logging::Debug("daemon", "sync - checking firewall health");
  // The tables passed their verification and nothing in nftables changed
  // since (the same generation): they still stand, without listing them.
  // The iptables form is not covered by the generation.
  const auto generation = LegacyFirewall(cfg) ? std::nullopt : fw->RulesetGeneration();
  if (generation && generation == health.verified_generation) {
    logging::Trace("daemon", "sync - firewall unchanged since its last verification");
    return;
  }
  health.verified_generation.reset();
  auto st = fw->VerifyFirewallSetup();
  if (st) {
    // Read before the verification, which changes nothing: a change made
    // meanwhile moves the generation on and is verified next time.
    health.verified_generation = generation;
    return;
  }
  logging::Warnf("daemon", "sync - firewall verification failed: {}, attempting repair", st.error());
  if (auto rebuilt = fw->SetupFirewallLinux(true); !rebuilt) {
    logging::Errorf("daemon", "sync - firewall repair failed: {}", rebuilt.error());
    return;
  }
  logging::Infof("daemon", "sync - firewall repaired successfully");
  fw->UpdateACLs(cfg);
  if (paths::IsKestrova()) {
    logging::Debug("daemon", "sync - recreating Kestrova forwarding rules");
    if (!RunShortJob([fw] { fw->UpdateForwards(); })) {
      logging::Warnf("daemon", "sync - forwarding rules not recreated: too many jobs waiting");
    }
  }
}

}  // namespace palvenor::agent
