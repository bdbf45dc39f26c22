// Address translation for virtual devices: hosts on this node's LAN (a
// camera, a printer) that the mesh reaches through a tunnel address of their
// own. Traffic from the mesh to a device's tunnel address is redirected to
// its LAN address by one DNAT rule per device in palvenor_nat's chain
// `forwards`; the set `vdev_targets` holds the devices' LAN addresses, which
// the build's masquerade rule uses so that traffic from a device into the
// tunnel leaves with this node's tunnel address. The build (tables.cpp)
// creates the set empty, the chain and both masquerade rules.
//
// SyncVDevNAT is called with the full device list on every sync pass that
// has devices and after a device is added or removed. The DNAT rules are
// rebuilt on every call (all rules with a destination match are deleted by
// handle, then the current ones added), so a device whose tunnel address
// changed loses its old rule; the set is rewritten only when its members
// change. Every call holds the firewall lock (Firewall::Lock), so two calls never interleave
// their deletions and additions, and a build never runs in between.
//
// Both addresses of a device pass the canonical address check before they
// reach nft; a device with an address that fails it gets no rule and is
// skipped with a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::firewall {

// What the NAT needs of one virtual device.
struct VDevNAT {
  std::string Name;
  std::string SecureIP;  // its tunnel address
  std::string TargetIP;  // its LAN address
};

// Per device of the call, in list order: true when its DNAT rule was added
// and the set holds its LAN address, so the device is reachable.
struct VDevNATReport {
  std::vector<bool> in_place;
};

// The sync itself is Firewall::SyncVDevNAT (firewall.h).

// The rule handle of one line of an `nft -a` listing ("" when none).
std::string extractHandle(std::string_view line);

}  // namespace palvenor::firewall
