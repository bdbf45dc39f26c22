// The sync pass's checks and repairs of other firewalls on the host (ufw,
// firewalld, Docker, hand-written nftables rulesets, legacy iptables),
// through the doctor package, as the agent's Firewall takes them.
#pragma once

#include "intern/firewall/firewall.h"

namespace palvenor::agent {

// The doctor package's diagnosis and repair, in the firewall's types.
firewall::ForeignFirewallChecks DoctorForeignFirewalls();

}  // namespace palvenor::agent
