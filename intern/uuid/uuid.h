// The machine identity: the text that becomes a new configuration's GUID and
// so the node's identity towards the central service and its peers.
#pragma once

#include <string>

#include "intern/paths/paths.h"

namespace palvenor::uuid {

// The root file system's UUID from fstab when its root line names one, else
// the content of system.guid, else a new random UUID stored there. Computed
// afresh on every call; never fails.
std::string GetUUID();
std::string GetUUID(const paths::Paths& paths);

// A new random (version 4) UUID, 36 lower-case characters with hyphens.
std::string NewV4();

}  // namespace palvenor::uuid
