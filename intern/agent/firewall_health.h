// The sync pass's firewall steps: noticing that a firewall-affecting setting
// changed, the health check of the agent's own firewall with its repair,
// and the repair and report of other firewalls that block the tunnel. The
// firewall work itself is FirewallOps' (sync_services.h); these steps decide
// when to call it and what to report.
//
// They run only inside the sync pass, which is single-flight, so what they
// remember between passes (FirewallHealth, one per agent) needs no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "intern/firewall/firewall_ops.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {

class ConnectivityOps;
using FirewallOps = firewall::FirewallOps;

// What the firewall steps remember from one pass to the next.
struct FirewallHealth {
  // RelayHost, NetworkGateway and AccessControl of Self at the last look.
  struct Settings {
    bool initialized = false;
    bool relay_host = false;
    bool network_gateway = false;
    bool access_control = false;
  };
  // What the last look at other firewalls found nothing to repair for: the
  // ruleset generation, the proxy port, the tunnel interface and whether
  // forwarding mattered.
  struct ForeignChecked {
    firewall::RulesetGeneration generation;
    int port = 0;
    std::string iface;
    bool forwarding = false;
    bool operator==(const ForeignChecked&) const = default;
  };
  Settings settings;
  std::string last_foreign_report;
  // The ruleset generation at the last verification that passed.
  std::optional<firewall::RulesetGeneration> verified_generation;
  std::optional<ForeignChecked> foreign_checked;
};

// Compares RelayHost, NetworkGateway and AccessControl of Self with the
// values of the previous call; when any changed, rebuilds the agent's
// firewall and its access-control sets and answers true. The first call
// only remembers the values.
bool checkFirewallConfigChanged(FirewallHealth& health, const models::Config& cfg, FirewallOps& fw);
// Loads the access-control sets from a fresh copy of config.
void ApplyFirewallSettings(FirewallOps& fw, const config::ConfigManager& config);
// Loopback path, other firewalls, then the agent's own firewall (rebuilt
// when its verification fails), on the snapshot of config and the devices
// of devices.
void CheckAndRepairFirewall(FirewallHealth& health, const std::shared_ptr<FirewallOps>& fw, ConnectivityOps& conn,
                            const config::ConfigManager& config, const stores::DevicesManager& devices);
// Repairs other firewalls and reports what still blocks, once per change.
void RepairAndReportForeignFirewalls(FirewallHealth& health, const models::Config& cfg, FirewallOps& fw,
                                     ConnectivityOps& conn,
                                     const stores::DevicesManager& devices);

// Forwarding matters: Self is a relay host or a network gateway, the
// Kestrova build, or at least one virtual device is stored in devices.
bool ForwardingMatters(const models::Config& cfg, const stores::DevicesManager& devices);

}  // namespace palvenor::agent
