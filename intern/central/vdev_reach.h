// Which virtual devices this node hosts that no longer answer: neither an
// open service port nor a ping from this host. Rebuilt by each
// configuration download, adjusted when a device is added, shown by the
// device list. In memory only: after a restart every device counts as
// answering until the first download.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "intern/central/host.h"
#include "intern/stores/vdevices.h"

namespace palvenor::central {

using SilentSet = std::set<std::string>;

// The SecureIP of every listed device whose TargetIP does not answer one
// ping (host's ping); the pings run in parallel.
SilentSet silentVDevs(const std::vector<stores::VirtualDevice>& devices, const Host& host);
// Replaces the whole set.
void setVDevSilentAll(SilentSet set);
// Adds (silent) or removes one tunnel address.
void setVDevSilent(const std::string& secure_ip, bool silent);
bool vdevIsSilent(const std::string& secure_ip);

}  // namespace palvenor::central
