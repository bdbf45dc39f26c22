// Full synchronisation of the WireGuard device with the configuration, and
// the device's listen port.
//
// WGConfigUpdate resolves the configuration's endpoint names first (3 s at
// most, never under the device lock) as the peer plan picks them from the
// peers' facts in the peer-state store, then, holding the device lock for
// writing: reads the device, plans with PlanDeviceWrite (sync_plan.h, over the peer
// plan's peer set) and makes at most one device write. An update that would
// change nothing writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/stores/peer_state.h"

namespace palvenor::wireguard {

// Brings the device named by WgInterface() in line with cfg (a snapshot),
// the peers' facts in states (state, learned endpoint), and the records the proxy
// carries at its loopback ports (proxy's ports, from the registration of
// the same pass).
Status WGConfigUpdate(const models::Config& cfg, const stores::PeerStateManager& states,
                      const peerplan::ProxyPorts& proxy = {});

// What the device write remembers from one call to the next: the inputs
// of the last plan that found nothing to write. One per caller that makes
// passes (the sync task's); its calls are serialised by its own lock.
class DeviceWriteMemo {
 public:
  DeviceWriteMemo();
  ~DeviceWriteMemo();
  DeviceWriteMemo(const DeviceWriteMemo&) = delete;
  DeviceWriteMemo& operator=(const DeviceWriteMemo&) = delete;

  // Calls that found their inputs unchanged and made no plan (tests and
  // benchmarks).
  uint64_t Skipped() const;

  struct State;

 private:
  friend Status WGConfigUpdate(const std::shared_ptr<const models::Config>&, const stores::PeerStateManager&,
                               const peerplan::ProxyPorts&, DeviceWriteMemo&);
  std::unique_ptr<State> state_;
};

// WGConfigUpdate for the configuration manager's snapshot (shared and
// never changed), remembering in memo. The device is read on every call.
// While the snapshot, the peers' facts, the proxy's ports, the answers for
// host names and what the plan reads of the device are all the same as
// for the last plan that found nothing to write, and the clock reads the
// same for every age rule the plan applies, no plan is made: it would come
// out empty once more.
Status WGConfigUpdate(const std::shared_ptr<const models::Config>& snapshot, const stores::PeerStateManager& states,
                      const peerplan::ProxyPorts& proxy, DeviceWriteMemo& memo);

// Sets the device's listen port to Wireguard.ListenPort when that is a
// number 1..65535; otherwise the device keeps its port. Returns the device
// error.
Status WGCheckPort(const models::Config& cfg);
// Sets the listen port (0: the device picks one) and returns the port the
// device then reports.
Result<int> SetListenPort(std::string_view name, int port);
// The device's listen port; 0 when it cannot be read.
int GetListenPort(std::string_view name);
// "<outbound IPv4 address>:<listen port>". Fails when the device cannot be
// read or the host has no outbound IPv4 address.
Result<std::string> GetLocalEndpoint(std::string_view name);

}  // namespace palvenor::wireguard
