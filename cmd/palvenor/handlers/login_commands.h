// Login, tunnel and sync words of the command line: `login`, `logout`,
// `tunnels`, `sync`, `retest` and the Kestrova edition's `scan`. They reach
// the daemon through the shared call wrappers (intern/client) and the
// screens' environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

Status HandleLogin(const std::vector<std::string>& words);
Status HandleLogout(const std::vector<std::string>& words);
Status HandleTunnel(const std::vector<std::string>& words);
Status HandleSync(const std::vector<std::string>& words);
Status HandleRetest(const std::vector<std::string>& words);
Status HandleScan(const std::vector<std::string>& words);

// The pass `sync` runs in this process when the daemon cannot be asked
// (tests replace it; an empty function restores the daemon's own pass).
void SetSyncFallbackForTesting(std::function<Status()> pass);
// The prompts of `login` (tests replace them; empty functions restore
// console::InputText and console::InputPass).
void SetLoginPromptsForTesting(std::function<std::string(std::string_view)> text,
                               std::function<std::string(std::string_view)> pass);

void InstallLoginCommands();

}  // namespace palvenor::handlers
