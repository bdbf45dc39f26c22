// The check screens: the daemon's tunnel identity checks (`id`, `ida`), its
// probe diagnostics (`idp`), and the version inventory of this node and
// its peers (`versions`). The checks run in the daemon; these views filter
// and lay the results out. The filter is a comma-separated text; a row
// passes when any term matches.
#pragma once

#include <string>

#include "cmd/palvenor/screens/env.h"
#include "intern/common/error.h"

namespace palvenor::screens {

// all: also the results that were not tested. A daemon that cannot be
// reached, or that has no results, is the screen's error (nothing printed).
Status StatusID(const Env& env, const std::string& filter, bool all);
Status StatusIDP(const Env& env, const std::string& filter);
void StatusInventory(const Env& env, const std::string& filter);

}  // namespace palvenor::screens
