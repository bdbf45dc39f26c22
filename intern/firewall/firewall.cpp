/*
 * Gives the firewall code one place to reach its surroundings: each reader asks the function
 * supplied in the options and otherwise falls back to a default. With no configuration or ports
 * source the fallback is an empty value; the interface, loopback and generation readers fall back
 * to the host itself. The public methods here mostly forward to these readers or to the supplied
 * checks, and sources are asked anew on each call, so nothing read through them is cached here.
 */
#include "intern/firewall/firewall.h"

#include "intern/common/clock.h"
#include "intern/firewall/ip_forwarding.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/loopback_probe.h"
#include "intern/logging/logging.h"

namespace palvenor::firewall {

// options_ is declared before nft_ and redirects_, so it is already filled when their initialisers
// copy from it; reordering those members would break this. The mesh_network callback captures this
// and reads the configuration only when it is called.
Firewall::Firewall(FirewallOptions options)
    : options_(std::move(options)),
      nft_(NftOptions{.runner = options_.runner,
                      .legacy_firewall = options_.legacy_firewall,
                      .mesh_network = [this] { return ReadConfig()->Wireguard.Network; },
                      .sleep = options_.sleep}),
      redirects_(options_.runner) {}

std::shared_ptr<const models::Config> Firewall::ReadConfig() const {
  return options_.config ? options_.config() : std::make_shared<const models::Config>();
}

ProxyPorts Firewall::ReadPorts() const { return options_.proxy_ports ? options_.proxy_ports() : ProxyPorts{}; }

Result<std::string> Firewall::DefaultInterface() const {
  if (options_.default_interface) return options_.default_interface();
  return hostnet::GetDefaultInterfaceName();
}

bool Firewall::Probe() const { return options_.loopback_probe ? options_.loopback_probe() : hostnet::ProbeLoopbackPath(); }

std::optional<firewall::RulesetGeneration> Firewall::ReadGeneration() const {
  return options_.ruleset_generation ? options_.ruleset_generation() : CurrentRulesetGeneration();
}

std::optional<firewall::RulesetGeneration> Firewall::RulesetGeneration() { return ReadGeneration(); }

std::pair<bool, Status> Firewall::EnableForwarding(bool enable) const {
  return firewall::IPForwardingEnable(nft_.runner(), options_.sysctl_drop_in, enable);
}

// Only the status is passed on; callers that need the bool use EnableForwarding.
Status Firewall::IPForwardingEnable(bool enable) { return EnableForwarding(enable).second; }

Status Firewall::SyncVDevNAT(const std::vector<stores::VirtualDevice>& devices, std::vector<bool>& in_place) {
  std::vector<VDevNAT> nat;
  nat.reserve(devices.size());
  // Order is kept, so entry i of the report belongs to devices[i].
  for (const auto& d : devices) nat.push_back({d.Name, d.SecureIP, d.TargetIP});
  VDevNATReport report;
  // The argument types select the VDevNAT overload, so this is not a recursive call.
  auto st = SyncVDevNAT(nat, &report);
  // Overwrites what the caller passed in, and does so even when st holds an error.
  in_place = std::move(report.in_place);
  return st;
}

std::vector<std::string> Firewall::RepairForeignFirewalls(int proxy_port, const std::string& iface, bool forwarding) {
  if (!options_.foreign.repair) return {};
  return options_.foreign.repair(proxy_port, iface, forwarding);
}

Result<FirewalldCheck> Firewall::CheckFirewalld(int port, const std::string& iface) {
  // An absent check is a success with Running false, which marks the finding as not valid.
  if (!options_.foreign.firewalld) return FirewalldCheck{};
  return options_.foreign.firewalld(port, iface);
}

Result<std::vector<InputBlock>> Firewall::CheckInboundFirewall(int port, const std::string& iface) {
  if (!options_.foreign.inbound) return std::vector<InputBlock>{};
  return options_.foreign.inbound(port, iface);
}

Result<std::vector<ForwardBlock>> Firewall::CheckForwardFirewall(const std::string& iface) {
  if (!options_.foreign.forward) return std::vector<ForwardBlock>{};
  return options_.foreign.forward(iface);
}

}  // namespace palvenor::firewall
