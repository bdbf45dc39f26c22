// The about screen: account, network identity, relay and route settings,
// connection status, features and software build of this node, from the
// command line's own configuration copy; the daemon is asked only for the
// tunnel state and the last contact with the first hub server.
#pragma once

#include <string>

#include "cmd/palvenor/screens/env.h"

namespace palvenor::screens {

// section "" prints the whole screen; otherwise the first of "account",
// "network", "connection", "features", "software" that begins with it
// (rows only); a word that begins none prints nothing.
void Config(const Env& env, const std::string& section);

}  // namespace palvenor::screens
