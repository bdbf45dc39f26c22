// The service ports this node serves to the mesh: the well-known ports on
// which something listens on every address or on the node's tunnel address.
// Sent with every configuration download so that other nodes can offer those
// services. The last answer is kept, so a failed look-up repeats it instead
// of announcing that nothing is served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/hostnet/ports.h"

namespace palvenor::central {

// The list text ("22,80,554") for this tunnel address and these candidate
// ports. Before the address is one of the host's own, the cached text.
std::string advertisedSelfPorts(std::string_view tunnel_ip, const std::vector<int>& candidates);

// Seams for tests: where the listeners and the own-address test come from.
struct SelfPortsSource {
  Result<std::vector<hostnet::Listener>> (*listeners)() = nullptr;
  bool (*is_local_ip)(std::string_view) = nullptr;
};
void SetSelfPortsSourceForTesting(SelfPortsSource s);
// Empties the cache (tests).
void ResetSelfPortsCacheForTesting();

}  // namespace palvenor::central
