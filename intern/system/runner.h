// The one way the agent runs host tools (ip, nft, sysctl, ...).
//
// A command is an argument vector handed to posix_spawn: no shell ever sees
// it, so no word of it can change what runs. Every run has a time limit, its
// standard output and standard error are captured, and the child is reaped
// by its own pid. Tests install a RecordingRunner in place of the real one,
// or run the real tools inside a network namespace they made.
#pragma once

#include <spawn.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::system {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<std::string> input;        // written to the child's standard input
  std::vector<std::string> extra_env;      // "NAME=value" items added to the environment
  // The child uses this process's standard input, output and error; nothing
  // is captured and input is not sent (a package tool whose progress the
  // user watches).
  bool inherit_stdio = false;
};

struct CommandResult {
  int exit_code = 0;     // exit status, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
  // Standard output followed by standard error.
  std::string combined() const { return out + err; }
  // No error for a clean exit, else "exit status N", "signal: killed" or
  // "timed out after 5s".
  Status status() const;
};

// Space-joined words, for log lines and messages.
std::string CommandText(const std::vector<std::string>& argv);

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the program cannot be started; a program that runs and
  // fails reports that in the result.
  virtual Result<CommandResult> Run(const Command& cmd) = 0;

  // Runs and folds a failed exit into the error: on failure the error is
  // the status ("exit status 1") and the output is still returned in `out`.
  Result<CommandResult> RunChecked(const Command& cmd);
};

class ProcessRunner final : public Runner {
 public:
  Result<CommandResult> Run(const Command& cmd) override;
};

// Records every command and answers from a script of canned results. A
// command with no matching rule succeeds with empty output.
class RecordingRunner final : public Runner {
 public:
  using Responder = std::function<Result<CommandResult>(const Command&)>;

  Result<CommandResult> Run(const Command& cmd) override;

  // Answers commands whose words start with `prefix`; later rules win.
  void On(std::vector<std::string> prefix, Responder responder);
  void OnOutput(std::vector<std::string> prefix, std::string out, int exit_code = 0);
  std::vector<std::vector<std::string>> calls() const;
  // Every recorded command as space-joined text.
  std::vector<std::string> call_texts() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, Responder>> rules_;
  std::vector<std::vector<std::string>> calls_;
};

// Runs every command for real and remembers it: for tests that run real
// tools inside a namespace and check which commands were needed.
class SpyRunner final : public Runner {
 public:
  Result<CommandResult> Run(const Command& cmd) override;
  // The commands run since the last call, as space-joined text.
  std::vector<std::string> Take();

 private:
  ProcessRunner real_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The process-wide runner: a ProcessRunner unless replaced.
Runner& GetRunner();
void SetRunner(std::shared_ptr<Runner> runner);

// Looks a program name up on PATH (names with "/" are returned as they are).
std::optional<std::string> LookPath(const std::string& name);

// A program started outside Run: one that outlives the call, or one whose
// standard output and error are not captured.
struct DetachedCommand {
  // The argument vector as it is, no shell.
  std::vector<std::string> argv;
  // true: argv[0] without a "/" is looked up on PATH (as execvp does);
  // false: argv[0] is used as a path as it is.
  bool search_path = true;
  // Standard output and error: /dev/null when output_fd is below 0, else
  // copies of output_fd (the caller keeps and closes its own descriptor).
  int output_fd = -1;
  // true: standard output and error are this process's own (output_fd is
  // then not used).
  bool inherit_output = false;
  // true: the child gets its own session (POSIX_SPAWN_SETSID).
  bool new_session = true;
  // Variables (by name) left out of the inherited environment.
  std::vector<std::string> unset_env;
  // true: a thread reaps the child by its pid; false: the caller must.
  bool reap = true;
};

// Starts cmd. Standard input is /dev/null. In the child every descriptor
// from 3 up is closed (also those a library opened without close-on-exec),
// the signal mask is empty and every signal has its default disposition.
// Returns the child's pid; fails only when the program cannot be started
// ("exec: \"<name>\": executable file not found in $PATH" or
// "fork/exec <name>: <reason>", carrying the errno).
Result<int> StartDetached(const DetachedCommand& cmd);

// Starts a program that outlives the call (a desktop application, a
// terminal): StartDetached above with output to /dev/null, its own session,
// reaped by a thread. The reason in "fork/exec <name>: <reason>" is the C
// library's text (capitalised).
Result<int> StartDetached(const std::vector<std::string>& argv);

}  // namespace palvenor::system
