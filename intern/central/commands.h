// The Commands object of a configuration download's answer: the central
// server ends this node's registration, logs it out, hands it a new token,
// changes the sync interval, writes a message into the log or runs agent
// commands on the host (remote_cli.h).
#pragma once

#include <optional>
#include <string>

#include "intern/models/config.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::central {

// The confirmation of a termination, with the credentials it is sent with.
struct TerminateNotice {
  std::string server, username, token, guid;
};

struct CommandsOutcome {
  bool terminated = false;  // Terminate was true; credentials are gone
  bool new_token = false;   // new_token replaced AuthToken
  // Set when Terminate was true: the confirmation still to be sent.
  std::optional<TerminateNotice> terminate_notice;
};

// Applies commands (an object) to cfg. server_error is the answer's
// non-empty Error text, or empty when the answer carries none; the rules
// differ between the two. The caller holds the configuration lock for
// writing and sends the outcome's terminate_notice with SendTerminateNotice
// after releasing it (a network call of up to 5 s). A RemoteCLI starts in a
// task of its own and is not waited for.
CommandsOutcome ApplyCommands(const jsonfields::Json& commands, const std::string& server_error,
                              models::Config& cfg);

// A sync interval from the server, truncated and clamped to 30..300 s.
// what names the key in the warnings ("SyncInterval" or "Commands
// sync_interval").
// Sends the termination confirmation (sendTerminateAccepted).
void SendTerminateNotice(const TerminateNotice& notice);

int64_t ClampSyncInterval(double value, std::string_view what);

}  // namespace palvenor::central
