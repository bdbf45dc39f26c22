// Diagnostic and edition-specific words of the command line: `nat` (the
// connection-tracking view), `signal` (test messages over the daemon's
// signalling channel), `httptest` (plain HTTP reachability) and the Kestrova edition's `uiport` and
// `netconfig`, which refuse at once in any other edition. They read the
// daemon through the screens' environment (CommandParts::Env).
#pragma once

#include <chrono>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleNATStats(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleUIPort(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleNetConfig(const CommandParts& parts, const std::vector<std::string>& words);
// `signal [echo|send|json|status|help]`: through the daemon's channel.
Status HandleSignal(const CommandParts& parts, const std::vector<std::string>& words);
// `alerts [clear|search]` and `alerts-webhook [...]` (the handler gets the
// words after the command word; the sub-command is the first of them).
Status HandleAlert(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleAlertsWebhook(const CommandParts& parts, const std::vector<std::string>& words);
// `httptest <port>` (server) or `httptest <host> [port]` (probe).
Status HandleHTTPTest(const CommandParts& parts, const std::vector<std::string>& words);
// The server: answers "OK" on every path until stop; "invalid port: %d",
// "server error: ...".
Status RunHTTPTestServer(int port, std::ostream& out, std::stop_token stop);
// One GET of http://host:port/ within timeout, reported as one line.
void HTTPTestProbe(const std::string& host, int port, std::ostream& out, std::chrono::milliseconds timeout);

// Puts these handlers into the command table.
void InstallMoreCommands();

}  // namespace palvenor::handlers
