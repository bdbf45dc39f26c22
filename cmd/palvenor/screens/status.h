// The status screen: header, agent/tunnel/internet states, a notice when
// something is wrong, this device and its virtual devices, the peers with
// their connection marks, and the user routes. Search words narrow the peer
// list to peers whose tunnel address, DNS name, name or description
// contains one of them.
#pragma once

#include <string>
#include <vector>

#include "cmd/palvenor/screens/env.h"

namespace palvenor::screens {

// Prints the screen on env.out; never fails.
void StatusImpl(const Env& env, const std::vector<std::string>& search);

// The mark after the account: "" for no server or the production servers,
// else " (stg)", " (dev)" or " (alt)".
std::string ServerMark(const std::string& config_server);

}  // namespace palvenor::screens
