/*
 * Turns the words after "log" into a request and carries it out on one log file. ParseLogArgs does
 * no I/O and reports a bad count as an error; HandleLogCLI calls it, prints such an error to err
 * with status 1, and otherwise shows, follows or empties the file or prints the help.
 */
#include "cmd/palvenor-ui/app/log_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <ostream>
#include <string_view>

#include "intern/common/strings.h"
#include "intern/console/files.h"

namespace palvenor::ui {
namespace {

// A whole word of an optional sign and decimal digits that fits an int.
std::optional<int> DecimalInt(std::string_view word) {
  // The sign is taken off by hand because from_chars does not accept '+'. For "-5" the digits give
  // 5 and the result is -5; a lone "+" leaves nothing and is refused.
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  int value = 0;
  // Digits beyond the int range give an error code, so "99999999999" is no number here. The value
  // is not negative at this point, so negating it cannot overflow.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Result<LogRequest> ParseLogArgs(const std::vector<std::string>& words) {
  if (!words.empty()) {
    std::string first = Lower(words.front());
    if (first == "-h" || first == "help" || first == "--help") return LogRequest{LogRequest::Mode::Help, 0};
    if (first == "clear") return LogRequest{LogRequest::Mode::Clear, 0};
  }
  bool follow = false;
  int count = 0;
  for (const auto& word : words) {
    std::string w = Lower(word);
    if (w == "f" || w == "follow") {
      follow = true;
    } else if (auto n = DecimalInt(word)) {
      count = *n;
    }
  }
  // Tested after the loop, so only the last number counts: {"-5", "3"} is accepted as 3.
  if (count < 0) return Failf("invalid line count {}: give a number of lines of at least 1", count);
  // No number and an explicit 0 both arrive here as 0 and get the default of the chosen mode.
  if (count == 0) count = follow ? kLogFollowDefault : kLogShowDefault;
  return LogRequest{follow ? LogRequest::Mode::Follow : LogRequest::Mode::Show, count};
}

// The defaults 100 and 10 are written out in the text, so they must be changed together with
// kLogShowDefault and kLogFollowDefault.
void PrintLogCLIHelp(std::ostream& out, const std::string& path) {
  out << "Palvenor UI Log Command Help\n"
      << "\n"
      << "Usage: palvenor-ui log [subcommand] [options]\n"
      << "\n"
      << "Display the Palvenor UI log file (separate from the daemon log).\n"
      << "UI log level follows the daemon's -- set via `palvenor log level <level>`.\n"
      << "\n"
      << "Subcommands:\n"
      << "  [lines]             Display last [lines] and exit (default: 100)\n"
      << "  follow [lines]      Follow log continuously (default: 10 lines)\n"
      << "  clear               Clear the UI log file\n"
      << "  help                Show this help message\n"
      << "\n"
      << "Log file: " << path << "\n";
}

int HandleLogCLI(const std::vector<std::string>& words, const std::string& path, std::ostream& out,
                 std::ostream& err) {
  auto req = ParseLogArgs(words);
  if (!req) {
    err << "Error: " << req.error().text() << "\n";
    return 1;
  }
  switch (req->mode) {
    case LogRequest::Mode::Help:
      PrintLogCLIHelp(out, path);
      return 0;
    case LogRequest::Mode::Clear: {
      int rc;
      do {
        // Empties the file in place and tries again when a signal interrupts the call. truncate
        // does not create files, so a missing log is reported as a failure.
        rc = ::truncate(path.c_str(), 0);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        err << "clear failed: " << PathError("truncate", path, errno).text() << "\n";
        return 1;
      }
      out << "Cleared: " << path << "\n";
      return 0;
    }
    case LogRequest::Mode::Follow:
      // Flushed because the next call blocks while following and is not given this stream; the
      // heading could otherwise stay in the buffer.
      out << "Watching: " << path << "   (press ^C to cancel)\n" << std::flush;
      console::TailAndFollow(path, req->count);
      return 0;
    case LogRequest::Mode::Show:
      out << "Log: " << path << "\n";
      // Lines are written as they come, with no newline added, so each must bring its own.
      for (const auto& line : console::TailFile(path, req->count, out)) out << line;
      out << std::flush;
      return 0;
  }
  return 0;
}

}  // namespace palvenor::ui
