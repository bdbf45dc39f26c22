/*
 * Adapts the doctor package's diagnosis of other firewalls to the types the agent's firewall
 * expects. DoctorForeignFirewalls bundles three converting checks and one repair closure, and the
 * firewall calls them through that struct. Each check passes a doctor error on unchanged and
 * otherwise copies the findings field by field. The descriptive text is rendered during the copy,
 * since the target types carry it as a plain string.
 */
#include "intern/agent/foreign_firewalls.h"

#include <memory>

#include "intern/doctor/diagnosis.h"
#include "intern/doctor/repair.h"

namespace palvenor::agent {

namespace {

using firewall::FirewalldCheck;
using firewall::ForwardBlock;
using firewall::InputBlock;

Result<FirewalldCheck> CheckFirewalld(int port, const std::string& iface) {
  auto check = doctor::CheckFirewalld(port, iface);
  if (!check) return Fail(check.error());
  // Refers into check, which stays alive until the converted copy is returned.
  const doctor::Firewalld& f = check->Finding;
  return FirewalldCheck{.Running = check->Running,
                        .Finding = {.IfaceZone = f.IfaceZone,
                                    .PortZone = f.PortZone,
                                    .Trusted = f.Trusted,
                                    .PortOK = f.PortOK,
                                    .Text = f.String()}};
}

Result<std::vector<InputBlock>> CheckInboundFirewall(int port, const std::string& iface) {
  auto blocks = doctor::CheckInboundFirewall(port, iface);
  if (!blocks) return Fail(blocks.error());
  // Stays empty when the doctor reports no block, which is a successful answer and not an error.
  std::vector<InputBlock> out;
  for (const auto& b : *blocks) {
    out.push_back({.Family = b.Family,
                   .Table = b.Table,
                   .Chain = b.Chain,
                   .PortOK = b.PortOK,
                   .IfaceOK = b.IfaceOK,
                   .UFW = b.UFW,
                   .Text = b.String()});
  }
  return out;
}

Result<std::vector<ForwardBlock>> CheckForwardFirewall(const std::string& iface) {
  auto blocks = doctor::CheckForwardFirewall(iface);
  if (!blocks) return Fail(blocks.error());
  std::vector<ForwardBlock> out;
  for (const auto& b : *blocks) {
    out.push_back({.Family = b.Family,
                   .Table = b.Table,
                   .Chain = b.Chain,
                   .InOK = b.InOK,
                   .ReplyOK = b.ReplyOK,
                   .Docker = b.Docker,
                   .UFW = b.UFW,
                   .Legacy = b.Legacy,
                   .Text = b.String()});
  }
  return out;
}

}  // namespace

firewall::ForeignFirewallChecks DoctorForeignFirewalls() {
  return {
      // What firewalld was told to open lives as long as the firewall that
      // holds these checks.
      .repair = [firewalld = std::make_shared<doctor::FirewalldMemory>()](
                    int proxy_port, const std::string& iface, bool forwarding) {
        // Copies of this closure share one FirewalldMemory through the shared pointer, while each
        // call of DoctorForeignFirewalls starts a fresh one.
        return doctor::RepairForeignFirewalls(proxy_port, iface, forwarding, *firewalld);
      },
      .firewalld = CheckFirewalld,
      .inbound = CheckInboundFirewall,
      .forward = CheckForwardFirewall,
  };
}

}  // namespace palvenor::agent
