// Two checks that keep the agent's firewall usable after other software has
// touched the host.
//
// VerifyFirewallSetup tells whether the managed tables and their base chains
// still exist (a firewall reload elsewhere removes them); the caller
// rebuilds on an error. It reads nft once and changes nothing.
//
// EnsureLoopbackPath makes sure UDP sent from the host's own address to the
// loopback range is delivered: WireGuard reaches every peer through the
// connection proxy's loopback endpoints. Where a Kubernetes node firewall
// (the KUBE-FIREWALL chain) drops such packets, it inserts one exception
// into iptables' INPUT chain: UDP arriving on "lo" for 127.0.0.0/8, with the
// comment "palvenor", tested with -C first so that it is never added twice.
#pragma once

#include <functional>

#include "intern/common/error.h"

namespace palvenor::firewall {

// Errors: "nftables not responsive: %v - %s", "critical table '%s' is
// missing", "critical chain '%s.%s' is missing". The first form reads the
// choice of back end from the process's configuration; the second is told it
// (legacy_firewall: the iptables form, see iptables_legacy.h).
Status VerifyFirewallSetup();
Status VerifyFirewallSetup(bool legacy_firewall);

void EnsureLoopbackPath();
// The repair step of EnsureLoopbackPath, for iptables-legacy and iptables.
void fixCalicoLoopbackDrop();

// The loopback path probe (hostnet::ProbeLoopbackPath unless replaced).
void SetLoopbackProbeForTesting(std::function<bool()> probe);

}  // namespace palvenor::firewall
