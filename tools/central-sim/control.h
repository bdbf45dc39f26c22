// The scripting API of the stand-in central service, served under "/sim/"
// when the program runs with --control, so tests that start it as a separate
// process can script it like the library (see README.md).
#pragma once

#include "tools/central-sim/central.h"
#include "tools/central-sim/hub.h"

namespace palvenor::centralsim {

HttpReply HandleControl(Central& central, Hub& hub, const HttpRequest& req);

}  // namespace palvenor::centralsim
