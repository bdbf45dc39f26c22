/*
 * Turns a text of comma-separated commands from the server into one detached shell that runs the
 * permitted ones in order. executeRemoteCLI splits the text, RunDetachedCLI filters the lines, and
 * the accepted ones are packed into an argument list and started with their output going to the
 * log file. Filtering has to come before DetachedArgv, which relies on the program name the filter
 * puts in front of each line. Nothing here waits for the commands, so their exit status is not
 * seen.
 */
#include "intern/central/remote_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/queries.h"
#include "intern/system/runner.h"

namespace palvenor::central {
namespace {

constexpr std::string_view kArea = "remote-cli";
// One such character rejects the whole line, so no part of it runs. Line breaks belong here
// because a quoted CSV field can contain them.
constexpr std::string_view kShellChars = ";|&$`(){}[]<>\\!\n\r";


// Splits on runs of white space and gives quotes no meaning, so "a b" in quotes is two words. The
// filter and DetachedArgv both use it, so the words that are checked are the words that are run.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(ws, i);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(ws, b);
    if (e == std::string_view::npos) e = line.size();
    out.emplace_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

// Whether the log command would follow the file, as the command line reads
// its words: a first word that names a sub-command (area, help, send, clear,
// level) never follows; otherwise any word "f" or "follow" does.
bool LogFollows(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  std::string sub = Lower(words[1]);
  if (sub == "area" || sub == "areas" || sub == "help" || sub == "send" || sub == "clear" || sub == "level") {
    return false;
  }
  // Starts after "log" itself. For example "log 50 F" follows, while "log send f" has already
  // returned false above.
  for (size_t k = 1; k < words.size(); ++k) {
    std::string w = Lower(words[k]);
    if (w == "f" || w == "follow") return true;
  }
  return false;
}

}  // namespace

// Reads only the first record. After a comma the loop goes round once more even at the end of the
// text, so "a," gives "a" and an empty field. Inside quotes a doubled quote stands for one, and
// commas and line breaks are ordinary characters.
Result<std::vector<std::string>> ParseCSVRecord(std::string_view text) {
  if (text.empty()) return Fail("EOF");
  std::vector<std::string> fields;
  std::string cur;
  size_t i = 0;
  // Used for error texts only; it grows with line breaks inside quoted fields.
  size_t line = 1;
  while (true) {
    cur.clear();
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return Failf("record on line {}: extraneous or missing \" in quoted-field", line);
        char c = text[i];
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (c == '\n') ++line;
        cur += c;
        ++i;
      }
      // After the closing quote only a comma, a line end or the end of the text may follow; "x"y
      // in a field is an error.
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return Failf("record on line {}: extraneous or missing \" in quoted-field", line);
      }
    } else {
      // A carriage return ends an unquoted field only when a line feed follows; otherwise it is
      // part of the field.
      while (i < text.size() && text[i] != ',' && text[i] != '\n' &&
             !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        if (text[i] == '"') return Failf("record on line {}: bare \" in non-quoted-field", line);
        cur += text[i];
        ++i;
      }
    }
    fields.push_back(cur);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    break;  // end of the text or of the first record
  }
  return fields;
}

bool isPortArg(std::string_view text) {
  if (text == "auto") return true;
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  // from_chars accepts no plus sign and stops at the first non-digit, so the end pointer check
  // refuses "80x". A minus sign does parse, and the range check then refuses it.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() && v >= 1 && v <= 65535;
}

// Each rejection costs only its own line and is logged with the text escaped. Command words are
// compared exactly, so "Log" is not accepted for "log".
std::vector<std::string> filterRemoteCommands(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.find_first_of(kShellChars) != std::string_view::npos) {
      logging::Warnf(kArea, "rejected command with shell chars: {}", EscapeLogText(line, 512));
      continue;
    }
    auto words = Words(line);
    const std::string& first = words[0];
    const std::string second = words.size() > 1 ? words[1] : std::string();
    if (first == "upgrade" || first == "log" || first == "autostart" || first == "configserver" ||
        first == "retest") {
      // any second word
    } else if (first == "agent") {
      if (second != "restart") {
        logging::Warnf(kArea, "rejected agent command (only restart allowed): {}", EscapeLogText(line, 512));
        continue;
      }
    } else if (first == "tunnel") {
      if (second != "start") {
        logging::Warnf(kArea, "rejected tunnel command (only start allowed): {}", EscapeLogText(line, 512));
        continue;
      }
    } else if (first == "wgport") {
      if (!isPortArg(second)) {
        logging::Warnf(kArea, "rejected wgport command (needs 'auto' or a port number): {}", EscapeLogText(line, 512));
        continue;
      }
    } else if (first == "mtu") {
      if (words.size() < 2) {
        logging::Warnf(kArea, "rejected mtu command (needs 'default' or a value): {}", EscapeLogText(line, 512));
        continue;
      }
      // Parsed only to validate it; the line passes on the value as it was written.
      if (auto m = models::ParseTunnelMTU(second); !m) {
        logging::Warnf(kArea, "rejected mtu command ({}): {}", EscapeLogText(m.error().text(), 512),
                       EscapeLogText(line, 512));
        continue;
      }
    } else {
      logging::Warnf(kArea, "rejected disallowed command: {}", EscapeLogText(line, 512));
      continue;
    }
    // A log line that follows the file would never end and would append
    // its own output to the file it follows.
    if (first == "log" && LogFollows(words)) {
      logging::Warnf(kArea, "rejected log command that follows the log: {}", EscapeLogText(line, 512));
      continue;
    }
    out.push_back("palvenor " + std::string(line));
  }
  return out;
}

// Flattens the commands into counted groups: "palvenor log 50" becomes "2", "log", "50", and the
// loop takes the 2, runs two words and shifts them away. The shell in options must read its next
// argument as a script and must know the ${@:1:$n} slice, which plain POSIX sh lacks. A command
// that fails doesn't stop the ones after it.
std::vector<std::string> DetachedArgv(const std::vector<std::string>& accepted, const RemoteCLIOptions& options) {
  std::vector<std::string> argv = options.shell;
  // The script reads a count, then that many words, per line; the words are
  // only ever expanded as "$@"-style quoted parameters, never parsed.
  argv.emplace_back(
      "while [ \"$#\" -gt 0 ]; do n=\"$1\"; shift; palvenor \"${@:1:$n}\"; shift \"$n\"; done");
  argv.emplace_back("palvenor");  // $0
  for (const auto& line : accepted) {
    auto words = Words(line);
    // words[0] is the program name itself.
    argv.push_back(std::to_string(words.size() - 1));
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i]);
  }
  return argv;
}

Result<int> startWithLogRedirect(const std::vector<std::string>& argv, const std::string& log_path) {
  if (argv.empty()) return Fail("failed to start: empty command");
  // Without O_CREAT a missing log file is not created here. O_APPEND puts the child's output at
  // the end even while others write to the file.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log_fd < 0) {
    logging::Warnf(kArea, "stdout redirect unavailable ({}); child output lost",
                   PathError("open", log_path, errno).text());
  } else {
    logging::Debugf(kArea, "redirecting stdout/stderr to {}", log_path);
  }
  // Its own session, standard input from /dev/null, output and error to
  // the log file (or /dev/null); reaped by its own pid.
  auto pid = system::StartDetached(system::DetachedCommand{.argv = argv, .output_fd = log_fd});
  // The child holds its own copies of the log descriptor.
  if (log_fd >= 0) ::close(log_fd);
  if (!pid) {
    // Prefers the plain system error when there is one; otherwise the whole error is wrapped.
    int err = pid.error().sys_errno();
    return std::unexpected(Wrap("failed to start", err != 0 ? ErrnoError(err) : pid.error()));
  }
  return *pid;
}

Result<int> RunDetachedCLI(const std::vector<std::string>& lines, const RemoteCLIOptions& options) {
  auto accepted = filterRemoteCommands(lines);
  // No shell is started when the filter leaves nothing.
  if (accepted.empty()) return Fail("no valid commands to execute");
  std::string joined;
  for (const auto& l : accepted) {
    if (!joined.empty()) joined += "; ";
    joined += l;
  }
  logging::Infof(kArea, "executing: {}", EscapeLogText(joined));
  auto pid = startWithLogRedirect(DetachedArgv(accepted, options), paths::GetPaths().LogFile);
  if (!pid) return pid;
  logging::Infof(kArea, "started (detached pid={})", *pid);
  return pid;
}

// Has no result to return, so every failure ends as a warning. The count logged is taken before
// filtering: "upgrade,reboot" is reported as two commands although only the first is accepted.
void executeRemoteCLI(const std::string& text, const RemoteCLIOptions& options) {
  auto fields = ParseCSVRecord(text);
  if (!fields) {
    logging::Warnf(kArea, "failed to parse: {}", fields.error().text());
    return;
  }
  logging::Infof(kArea, "received {} command(s) from server", fields->size());
  if (auto r = RunDetachedCLI(*fields, options); !r) logging::Warnf(kArea, "{}", r.error().text());
}

}  // namespace palvenor::central
