// The remote command line: agent command lines that the central server asks
// this node to run. Only a fixed set of commands is let through; the
// accepted lines run one after another in one child process in a session of
// its own, detached from the daemon, with their output appended to the
// agent's log file.
//
// No word of a line ever passes through a shell's parsing: the child is a
// login shell (for the login environment and its search path) that is handed
// every word as a positional parameter and runs `palvenor` with them as they
// are. Lines holding shell characters are refused all the same, as a second
// line of defence and so that the server sees the same rules everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::central {

// The first field record of a comma-separated text: fields may be quoted
// ("" stands for one quote, quoted fields may hold commas and line breaks);
// a quote inside an unquoted field is an error; blanks stay part of fields.
// A text without any record fails.
Result<std::vector<std::string>> ParseCSVRecord(std::string_view text);

// "auto", or a decimal whole number from 1 to 65535.
bool isPortArg(std::string_view text);

// The accepted lines, each "palvenor " and the trimmed line, in order.
// Rejections are logged as warnings (area "remote-cli").
std::vector<std::string> filterRemoteCommands(const std::vector<std::string>& lines);

// How the detached child is started. The default is a login shell; a test
// passes a plain one (a login shell resets the search path it relies on) or
// a program that does nothing.
struct RemoteCLIOptions {
  // The shell and its options; the script and the words follow.
  std::vector<std::string> shell = {"bash", "-l", "-c"};
};

// The child's argument vector for these accepted lines (each beginning
// with "palvenor "): the shell, a script that runs the lines in order, and
// for every line its word count followed by its words.
std::vector<std::string> DetachedArgv(const std::vector<std::string>& accepted, const RemoteCLIOptions& options = {});

// Filters lines and starts one detached child running the accepted ones in
// order. "no valid commands to execute" when none is accepted, "failed to
// start: <cause>" when the child cannot start. Returns the child's pid.
Result<int> RunDetachedCLI(const std::vector<std::string>& lines, const RemoteCLIOptions& options = {});

// Parses the server's RemoteCLI text and runs it (logs only; no result).
void executeRemoteCLI(const std::string& text, const RemoteCLIOptions& options = {});

// Starts argv with standard output and error appended to log_path (which
// is not created; when it cannot be opened the output is lost) and
// standard input from /dev/null, in a new session, with no descriptor but
// 0..2 inherited. A task reaps the child by its pid. Returns the pid.
Result<int> startWithLogRedirect(const std::vector<std::string>& argv, const std::string& log_path);

}  // namespace palvenor::central
