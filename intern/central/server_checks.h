// Two small exchanges with the central server besides the configuration
// download: the check of a configuration server address that the server
// hands out (a ping that must answer as a configuration service), and the
// confirmation of a termination that the server ordered.
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::central {

// Checks a candidate configuration server: an http or https URL (any letter
// case) that answers POST <candidate>/api/ping with status 200 and
// {"status":"ok","service":"palvenor-config"}, within 5 s.
Status validateConfigServer(std::string_view candidate, std::string_view guid);

// Tells server that this node accepted its termination (5 s limit). Logs
// the outcome; skipped when server, token or guid is empty.
void sendTerminateAccepted(std::string_view server, std::string_view username, std::string_view token,
                           std::string_view guid);

// url with any user information ("user:pass@") removed, for log lines and
// error texts.
std::string RedactURL(std::string_view url);

}  // namespace palvenor::central
