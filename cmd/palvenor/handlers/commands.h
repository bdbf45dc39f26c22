// The command table of the command line and its dispatcher: word
// resolution (exact word or unique prefix), the sudo re-run of root-only
// commands, and the usage screen.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::handlers {

// Takes the words after the command word, as typed.
using CommandHandler = std::function<Status(const std::vector<std::string>& words)>;

struct CommandMeta {
  bool RequiresRoot = false;
  std::string Description;
  CommandHandler Handler;  // empty while the command is not built in
};

// The process-wide table, all 68 words.
std::map<std::string, CommandMeta>& Commands();
// Adds the rows the dispatcher completes the table with (accesscontrol,
// vdevices, alerts-webhook, completion); done before every lookup.
void CompleteTable();
// Sets the handler of a word of the table (or adds a row).
void SetHandler(const std::string& word, CommandHandler handler);

// The process's own argument list (program path first), for the sudo re-run.
void SetProcessArgs(std::vector<std::string> args);
// Replaces the sudo re-run (tests); the default is console::Sudo.
void SetSudoForTesting(std::function<void(const std::vector<std::string>&)> sudo);

// "" resolves to "find"; an exact word to itself; else the one word it
// begins; several fail with "ambiguous command '%s': could be %s"; none
// gives the word back unchanged.
Result<std::string> FindCommand(const std::string& word);
// Re-runs the whole command line under sudo for a root-only word run
// without root (the re-run ends this process).
Status CheckElevation(const std::string& word, bool elevated);
// Resolves the first word and calls its handler with the rest.
Status RouteCommand(const std::vector<std::string>& words, bool elevated);

// The usage screen on standard error; ends the process with status 2.
[[noreturn]] void Usage();
std::string UsageText();

}  // namespace palvenor::handlers
