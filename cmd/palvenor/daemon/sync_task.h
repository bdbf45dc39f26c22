// One sync pass of the daemon: it confirms that the host is online and
// logged in, and (as the agent grows) downloads the node's configuration and
// brings the host in line with it.
#pragma once

#include "intern/common/error.h"

namespace palvenor::daemon {

// Returns no error when the pass ran to its end, else a text that begins
// "sync - ".
Status SyncTask();

}  // namespace palvenor::daemon
