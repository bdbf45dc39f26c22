// Virtual-device reconciliation with the central server.
//
// The server keeps its own list of the virtual devices it allocated to this
// node; the local store (vdevices.json) is the authority. Once per sync
// pass the server's list, as the last download put it into
// Self.VirtualDevices, is compared with the local one and the server's side
// is repaired: local names and descriptions are pushed to it, and
// allocations without a local device are released on their second sighting.
// The local list is never changed here, and a store whose file was not
// loaded stops everything before any server call, so a damaged or missing
// local file never releases server allocations.
#pragma once

#include <string>

#include "intern/common/error.h"
#include "intern/models/config.h"

namespace palvenor::daemon {

void reconcileVDevs(const models::Config& cfg);

// POST /api/vdev/update; no error on status 200 only.
Status updateVDevOnServer(const models::Config& cfg, const std::string& secure_ip, const std::string& name,
                          const std::string& description);
// POST /api/vdev/deallocate; no error on status 200 or 404 (the server no
// longer has it: released).
Status deallocateVDevOnServer(const models::Config& cfg, const std::string& secure_ip);

// True when the address was marked (the mark is removed); otherwise marks
// it and answers false.
bool orphanConfirmed(const std::string& secure_ip);
// Removes the address's mark, if any.
void orphanForget(const std::string& secure_ip);

}  // namespace palvenor::daemon
