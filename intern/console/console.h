// Console helpers shared by the command line and the status screens:
// prompts (plain and hidden), yes/no words, column shortening, relative
// times, fixed label tables, error text matching, root checks and the sudo
// re-run of root-only commands.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::console {

// A buffered line reader over a descriptor. The program shares one over
// standard input, so text typed ahead of a prompt stays for the next one.
class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = 4096);
  // One line including its "\n"; at end of input before a line end, the
  // text read so far and an error ("EOF").
  Result<std::string> ReadLine(std::string& partial);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

// The shared reader over standard input.
LineReader& StdinReader();

// Writes "prompt:" and returns the next line, trimmed. On a read error or
// end of input it writes the error on its own line and returns what it read.
std::string InputText(std::string_view prompt);
std::string InputText(std::string_view prompt, LineReader& in, std::ostream& out);

// Writes "prompt:" and reads one line from the terminal with echo off. The
// terminal is restored afterwards, also when Ctrl-C ends the program while
// it waits. Not a terminal (a script pipes the answer in): reads one line.
// Another failure: writes the error and returns "".
std::string InputPass(std::string_view prompt);
std::string InputPass(std::string_view prompt, int fd, std::ostream& out);

// "yes", "on", "enable", ... and "no", "off", "disable", ... in any case;
// anything else fails with "invalid input: <text>".
Result<bool> YesNoToBool(std::string_view text);

// Trims text and shortens it to n characters (code points) with "…".
std::string Ellipsis(std::string_view text, size_t n);

// A short text for how long ago t was: "42s ago", "3:05 ago", "3h ago",
// "yesterday", "4d ago", or the date; "-" for the zero time.
std::string Timeago(Time t);
std::string Timeago(Time t, Time now);

// True when err's text, lower-cased, contains any of parts (lower-cased).
bool ErrorMatch(const Error* err, const std::vector<std::string>& parts);

// True when the process's real user is root.
Result<bool> IsElevated();

// Runs this command again as root: "sudo -- /abs/exe args..." with our
// standard output and error, exits 0 when it succeeds and 1 (after
// "Error executing command: ...") otherwise. args[0] is the program name.
[[noreturn]] void Sudo(const std::vector<std::string>& args);

// Fixed texts for yes/no values.
struct Label {
  std::string_view yes, no;
  std::string_view operator()(bool v) const { return v ? yes : no; }
};
inline constexpr Label FoundLabel{"found", "not found"};
inline constexpr Label YNLabel{"Y", "N"};
inline constexpr Label YesNoLabel{"Yes", "No"};
inline constexpr Label OnOffLabel{"on", "off"};
inline constexpr Label EnabledLabel{"Enabled", "Disabled"};
inline constexpr Label ConnectedLabel{"Connected", "Offline"};
inline constexpr Label RunningLabel{"Running", "Stopped"};
inline constexpr Label OnlineLabel{"Online", "Offline"};

}  // namespace palvenor::console
