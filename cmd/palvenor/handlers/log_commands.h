// Log words of the command line: `log` (tail or follow the daemon's log,
// and its sub-words level, area(s), clear, help), `loglevel`/`ll` and
// `logui` (the desktop program's log). Reading goes to the files; level,
// areas and clearing go to the daemon.
#pragma once

#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/httpclient/http.h"

namespace palvenor::handlers {

struct CommandParts;

Status HandleLog(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogUI(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogLevel(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogArea(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogClear(const CommandParts& parts, const std::vector<std::string>& words);
Status HandleLogHelp(const CommandParts& parts, const std::vector<std::string>& words);

// The area list a `log area` argument makes of the current list
// (empty: all areas; {"none"}: none); "unknown area: ..." for a bad name.
Result<std::vector<std::string>> ApplyAreaSpec(const std::vector<std::string>& current,
                                               const std::vector<std::string>& words);

// Where uploads go (CommandParts::log_drop): the drop server's base address
// (the file name is appended) and the client options (tests trust their own
// authority).
struct LogDropTarget {
  std::string base;
  httpclient::HTTPClientOptions http;
};

// `log send [lines]`: the log tail, gzipped, put on the log drop server.
Status HandleLogSend(const CommandParts& parts, const std::vector<std::string>& words);
// Blanks trimmed, then only A-Z, a-z, 0-9, "-", "." and "_" kept.
std::string sanitizeNamePart(std::string_view s);
// "<node>-<build>-<YYMMDD.HHMM local>.log.gz".
std::string logSendName(const models::Config& cfg, std::string_view own_build, Time now);
// One https PUT of body as name; the trimmed reply text on 200.
Result<std::string> putDrop(const LogDropTarget& target, const std::string& name, const std::string& body);


void InstallLogCommands();

// The levels `loglevel` and `log level` take, and the words `log area`
// takes (besides +area and -area), for completion.
std::vector<std::string> OfferedLevels();
std::vector<std::string> LogAreaWords();

}  // namespace palvenor::handlers
