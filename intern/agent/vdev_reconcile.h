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

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/models/config.h"
#include "intern/stores/vdevices.h"

namespace palvenor::agent {

// Compares the server's list of this node's virtual devices with the local
// store's and releases or renames on the server; nothing while the store
// could not read its file.
void reconcileVDevs(const models::Config& cfg, const stores::DevicesManager& store);

// The central server's answer to a virtual-device call: any HTTP status.
struct VDevServerAnswer {
  long status = 0;
  std::string body;
};
// POSTs body as JSON to path on the node's configuration server with its
// credentials. Fails with "encoding request: ..." when body cannot be
// written, with the client's own error when the request could not be made
// ("creating request ...") or, with read_errors_bare, its answer not read
// ("reading response ..."), and with "request failed: ..." otherwise.
Result<VDevServerAnswer> postVDevRequest(const models::Config& cfg, std::string_view path,
                                         const nlohmann::ordered_json& body, std::chrono::seconds timeout,
                                         bool read_errors_bare = false);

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

}  // namespace palvenor::agent
