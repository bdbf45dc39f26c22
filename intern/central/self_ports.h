// The service ports this node serves to the mesh: the well-known ports on
// which something listens on every address or on the node's tunnel address.
// Sent with every configuration download so that other nodes can offer those
// services. The last answer is kept, so a failed look-up repeats it instead
// of announcing that nothing is served.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/hostnet/ports.h"

namespace palvenor::central {

// Where the listeners and the own-address test come from; an unset member
// is the host's (hostnet::ListeningTCP, hostnet::IsLocalIP).
struct SelfPortsSource {
  Result<std::vector<hostnet::Listener>> (*listeners)() = nullptr;
  bool (*is_local_ip)(std::string_view) = nullptr;
};

// The look-up with its last answer. The daemon keeps one for its life, in
// the central Host it builds at start (Host::self_ports).
class SelfPorts {
 public:
  explicit SelfPorts(SelfPortsSource source = {});
  SelfPorts(const SelfPorts&) = delete;
  SelfPorts& operator=(const SelfPorts&) = delete;

  // The list text ("22,80,554") for this tunnel address and these
  // candidate ports. Before the address is one of the host's own, the
  // cached text.
  std::string advertisedSelfPorts(std::string_view tunnel_ip, const std::vector<int>& candidates);

 private:
  SelfPortsSource source_;
  std::mutex mu_;  // held for a whole computation
  std::string cache_;
};

}  // namespace palvenor::central
