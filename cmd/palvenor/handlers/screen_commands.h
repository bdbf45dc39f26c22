// The command line's information commands: the status screen (`find`,
// `status`), `about`, `id`/`ida`/`idp`, `versions`/`vs`, `version`/`ver`,
// `licenses`, `completion`, and the `start`/`stop`/`restart` forwarders to
// the `agent` command. Their screens read the daemon through the
// environment the handlers are given (RPC client, configuration path,
// output stream, clock, internet check).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/palvenor/screens/env.h"
#include "intern/common/error.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleStatus(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleAbout(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleID(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleIDA(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleIDP(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleVersions(const CommandParts& parts, const std::vector<std::string>& words);
// With words: the versions inventory filtered by them; otherwise this
// program's and the daemon's version line.
Status HandleVersion(const CommandParts& parts, const std::vector<std::string>& words);
// The build's licence notices, exactly as stored.
Status HandleLicense(const CommandParts& parts, const std::vector<std::string>& words);
// "bash" (also no word), "zsh" or "install".
Status HandleCompletion(const CommandParts& parts, const std::vector<std::string>& words);

// The completion scripts and install instructions, from the command table
// as it is now.
std::string GenerateBashCompletion();
std::string GenerateZshCompletion();
std::string InstallInstructions();
// The words the scripts offer, in byte order.
std::vector<std::string> CompletionWords();

// The licence notices text the program carries.
std::string_view LicenseNotices();

// Puts these handlers into the command table.
void InstallScreenCommands();

}  // namespace palvenor::handlers
