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

struct CommandParts;

// Takes the command line's parts and the words after the command word, as
// typed.
using CommandHandler = std::function<Status(const CommandParts& parts, const std::vector<std::string>& words)>;

struct CommandMeta {
  bool RequiresRoot = false;
  std::string Description;
  CommandHandler Handler;  // empty while the command is not built in
  // The word gives its whole answer without the agent (it reads files or
  // the host, or falls back to work of its own); any other word that
  // found no agent to ask ends with an error.
  bool AgentOptional = false;
  // The words the command takes next, as its own parser knows them; the
  // completion scripts offer exactly these after the word.
  std::vector<std::string> Values;
  // The edition the word works in; completion leaves out the others.
  enum class Edition { Any, Kestrova, Windows } Only = Edition::Any;
};

// The process-wide table, all 68 words.
std::map<std::string, CommandMeta>& Commands();
// Adds the rows the dispatcher completes the table with (accesscontrol,
// vdevices, alerts-webhook, completion); done before every lookup.
void CompleteTable();
// Sets the handler of a word of the table (or adds a row).
void SetHandler(const std::string& word, CommandHandler handler);
// Sets the words the command takes after the given word.
void SetValues(const std::string& word, std::vector<std::string> values);
// Whether the word works in this build (its edition, or any).
bool InThisBuild(const CommandMeta& meta);

// "" resolves to "find"; an exact word to itself; else the one word it
// begins; several fail with "ambiguous command '%s': could be %s"; none
// gives the word back unchanged.
Result<std::string> FindCommand(const std::string& word);
// Re-runs the whole command line (parts.process_args) under sudo for a
// root-only word run without root (the re-run ends this process).
Status CheckElevation(const CommandParts& parts, const std::string& word, bool elevated);
// Resolves the first word and calls its handler with the parts and the rest. A word
// followed anywhere by "-h" or "--help" prints its usage (WordUsage) and
// runs nothing. When a call of the command found no agent on its socket,
// the command fails, and its error ends with AgentNotRunningText().
Status RouteCommand(const CommandParts& parts, const std::vector<std::string>& words, bool elevated);

// The usage of one word of the table: its description and the usage
// screen's lines that name it.
std::string WordUsage(const std::string& word);
bool IsHelpWord(const std::string& word);

// "what: text", unless the text already says what failed (the agent's
// own "error setting listen port: ..." is not prefixed again).
Error InContext(std::string_view what, const std::string& text);

// One line: the agent is not running, and how to start it on this host
// (parts.host_runs_systemd decides which way).
std::string AgentNotRunningText(const CommandParts& parts);

// The usage screen on standard error; ends the process with status 2.
[[noreturn]] void Usage();
std::string UsageText();

}  // namespace palvenor::handlers
