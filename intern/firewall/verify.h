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

#include <string_view>

#include "intern/common/error.h"

namespace palvenor::firewall {

// The verification and the loopback repair are Firewall's
// (Firewall::VerifyFirewallSetup, Firewall::EnsureLoopbackPath); what is
// here needs no state.

// The repair step of EnsureLoopbackPath, for iptables-legacy and iptables.
void fixCalicoLoopbackDrop();

// Whether an `nft list chains` listing holds the chain in the ip6 table.
bool HasIP6Chain(std::string_view listing, std::string_view table, std::string_view chain);

}  // namespace palvenor::firewall
