/*
 * Asks for text and passwords on a terminal or a pipe, reads yes/no words, shortens texts and ages
 * for display, and runs the program again through sudo. InputText and a piped InputPass on
 * standard input share one buffered reader, so lines read ahead by one prompt are there for the
 * next. On a terminal, InputPass instead reads the descriptor directly and keeps the old settings
 * in a global, from which a SIGINT handler can restore them. Sudo ends the process whether or not
 * the command succeeds.
 */
#include "intern/console/console.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/system/runner.h"


namespace palvenor::console {
namespace {

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes above 0x7f can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Byte offsets of the code points of a UTF-8 text (invalid bytes count as
// one character each).
std::vector<size_t> CodePointStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading byte announces the length: 0xe2 shifted right by 4 is 0xe, so three bytes. A
    // stray continuation byte matches no pattern and counts as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // Grows only over real continuation bytes, so a cut-off sequence such as 0xe2 followed by the
    // letter a advances by one and does not swallow the letter.
    size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80) ++j;
    i += j;
  }
  return starts;
}

// Terminal state restored by the SIGINT handler while a hidden prompt waits.
struct HiddenPrompt {
  // Tells the handler that fd and saved are filled in; it must be set after them and cleared only
  // once the terminal is restored.
  std::atomic<bool> active{false};
  int fd = -1;
  termios saved{};
  struct sigaction old_int {};
};
// There is one record for the process, because a signal handler gets no argument of its own; two
// hidden prompts must not overlap.
HiddenPrompt g_hidden;

// Runs in signal context, so it keeps to async-signal-safe calls: tcsetattr, signal and raise.
void RestoreOnInterrupt(int sig) {
  if (g_hidden.active.load()) tcsetattr(g_hidden.fd, TCSANOW, &g_hidden.saved);
  // Let the default action end the process, as Ctrl-C would have.
  signal(sig, SIG_DFL);
  // SIGINT is blocked while its handler runs, so the raised signal takes effect when the handler
  // returns, by then with the default action.
  raise(sig);
}

long long RoundHalfAway(double v) { return static_cast<long long>(std::llround(v)); }

}  // namespace

// The buffer size must not be zero: a read of zero bytes returns 0, which ReadLine takes for the
// end of input.
LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size) {}

// Returns one line with its newline and keeps the rest for the next call: reads of "ab" and then
// "c\nde" give "abc\n" and leave "de" buffered. On failure, partial holds what came before the
// error or the end, so a last line without a newline is not lost.
Result<std::string> LineReader::ReadLine(std::string& partial) {
  partial.clear();
  for (;;) {
    if (start_ < end_) {
      auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
      auto stop = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
      auto nl = std::find(begin, stop, '\n');
      if (nl != stop) {
        partial.append(begin, nl + 1);
        start_ = static_cast<size_t>(nl - buf_.begin()) + 1;
        return partial;
      }
      partial.append(begin, stop);
      // The remainder now lives in partial, so the buffer is marked empty before it is filled
      // again.
      start_ = end_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap("read", ErrnoError(errno)));
    if (n == 0) return Fail("EOF");
    start_ = 0;
    end_ = static_cast<size_t>(n);
  }
}

// One reader for the whole process, since a second one on the same descriptor would miss bytes the
// first has already buffered. It is never deleted and so stays usable during static destruction.
LineReader& StdinReader() {
  static LineReader* reader = new LineReader(STDIN_FILENO);
  return *reader;
}

std::string InputText(std::string_view prompt) { return InputText(prompt, StdinReader(), std::cout); }

std::string InputText(std::string_view prompt, LineReader& in, std::ostream& out) {
  out << prompt << ":" << std::flush;
  std::string partial;
  auto line = in.ReadLine(partial);
  if (!line) {
    out << line.error().text() << "\n" << std::flush;
    // An unfinished last line still counts as the answer. An empty result can therefore mean an
    // empty line as well as a failed read.
    return paths::TrimSpace(partial);
  }
  return paths::TrimSpace(*line);
}

std::string InputPass(std::string_view prompt) { return InputPass(prompt, STDIN_FILENO, std::cout); }

std::string InputPass(std::string_view prompt, int fd, std::ostream& out) {
  out << prompt << ":" << std::flush;
  termios saved{};
  // Fetches the settings to restore later and also tells whether fd is a terminal: ENOTTY leads to
  // the piped case, and other errors end the prompt.
  if (tcgetattr(fd, &saved) != 0) {
    if (errno != ENOTTY) {
      out << ErrnoText(errno) << "\n" << std::flush;
      return "";
    }
    // Not a terminal (a script pipes the password in): there is no echo to
    // turn off; one line is read.
    LineReader local(fd);
    // Standard input goes through the shared reader, so further piped lines it has buffered remain
    // for later prompts.
    LineReader& in = fd == STDIN_FILENO ? StdinReader() : local;
    std::string partial;
    auto line = in.ReadLine(partial);
    out << "\n" << std::flush;
    return paths::TrimSpace(line ? *line : partial);
  }
  termios quiet = saved;
  // Only echo goes off. ICANON keeps line editing in the terminal, ISIG keeps Ctrl-C working, and
  // ICRNL turns the Enter key's carriage return into the newline the loop below waits for.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;

  g_hidden.fd = fd;
  g_hidden.saved = saved;
  struct sigaction sa {};
  sa.sa_handler = RestoreOnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_hidden.old_int);
  // Set after the fields and the handler are in place but before echo goes off, so an interrupt
  // never finds a silent terminal that the handler would not restore.
  g_hidden.active.store(true);

  std::string line;
  bool failed = false;
  int err = 0;
  // TCSAFLUSH also discards input typed before the prompt, so it cannot become part of the
  // password.
  if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    failed = true;
    err = errno;
  } else {
    char c;
    for (;;) {
      // Reads one byte at a time, past the shared reader, so nothing after the newline is taken
      // from the terminal.
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        err = errno;
        break;
      }
      if (n == 0 || c == '\n') break;
      if (c != '\r') line += c;
    }
  }
  // Also runs after a failure. The terminal is restored first, then active is cleared, then the
  // old handler returns; in another order an interrupt could leave echo off.
  tcsetattr(fd, TCSANOW, &saved);
  g_hidden.active.store(false);
  sigaction(SIGINT, &g_hidden.old_int, nullptr);

  if (failed) {
    out << ErrnoText(err) << "\n" << std::flush;
    return "";
  }
  out << "\n" << std::flush;
  return paths::TrimSpace(line);
}

// Compares the whole word after trimming and lowering: " Yes " is true, while "yep" matches
// neither list and fails with the text as it was given.
Result<bool> YesNoToBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y",  "yes",    "true",    "on",     "1",    "en",
                                               "enable", "enabled", "active", "start", "up"};
  static constexpr std::string_view kFalse[] = {"n",   "no",      "false",    "off",      "0",   "dis",
                                                "disable", "disabled", "inactive", "stop", "down"};
  std::string word = Lower(paths::TrimSpace(text));
  if (std::find(std::begin(kTrue), std::end(kTrue), word) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), word) != std::end(kFalse)) return false;
  return Failf("invalid input: {}", text);
}

// Counts code points, not bytes, and the ellipsis takes one of the n places: "abcdefgh" with n = 5
// gives "abcd" and the ellipsis.
std::string Ellipsis(std::string_view text, size_t n) {
  std::string trimmed = paths::TrimSpace(text);
  auto starts = CodePointStarts(trimmed);
  if (starts.size() <= n) return trimmed;
  // Must come before the cut below, where n - 1 would wrap around for zero.
  if (n == 0) return "";
  std::string out = trimmed.substr(0, starts[n - 1]) + "\u2026";
  return paths::TrimSpace(out);
}

std::string Timeago(Time t) { return Timeago(t, Now()); }

std::string Timeago(Time t, Time now) {
  if (t.IsZero()) return "-";
  double secs = std::chrono::duration<double>(now.Sub(t)).count();
  long long s = RoundHalfAway(secs);
  long long m = s / 60;
  long long h = m / 60;
  // Rounded from the seconds rather than from the whole hours above, so 11 hours is still "11h
  // ago" but 12 hours is half a day, rounds to 1 and reads "yesterday".
  long long days = RoundHalfAway(secs / 3600.0 / 24.0);
  // Reached when t lies half a day or more after now.
  if (days < 0) return "negative?";
  if (days == 0) {
    if (s < 60) return fmt::format("{}s ago", s);
    // 125 seconds gives m = 2 and a remainder of 5, shown as "2:05 ago".
    if (m < 60) return fmt::format("{}:{:02d} ago", m, s - 60 * m);
    return fmt::format("{}h ago", h);
  }
  if (days == 1) return "yesterday";
  if (days < 7) return fmt::format("{}d ago", days);
  // Begins at six and a half days, which round to 7.
  return t.Date();
}

// True when at least one part occurs in the error text, ignoring case; a null error or an empty
// list of parts never matches.
bool ErrorMatch(const Error* err, const std::vector<std::string>& parts) {
  if (err == nullptr) return false;
  std::string text = Lower(err->text());
  return std::any_of(parts.begin(), parts.end(),
                     [&](const std::string& part) { return text.find(Lower(part)) != std::string::npos; });
}

Result<bool> IsElevated() {
  uid_t uid = ::getuid();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. Even
  // uid 0 fails here without an entry.
  if (rc != 0 || found == nullptr) {
    return Fail(Wrap("failed to get current user",
                     Error(fmt::format("user: unknown userid {}", static_cast<unsigned long>(uid)))));
  }
  return uid == 0;
}

void Sudo(const std::vector<std::string>& args) {
  // The double dash ends sudo's own options, so nothing after it is taken as one.
  std::vector<std::string> words = {"sudo", "--"};
  std::string exe = args.empty() ? "" : args[0];
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Prefers the path of the running binary to args[0], which may be relative or found through
  // PATH. readlink adds no terminating zero, hence the explicit length; if it fails, args[0]
  // stays.
  if (n > 0) exe.assign(buf, static_cast<size_t>(n));
  words.push_back(exe);
  for (size_t i = 1; i < args.size(); ++i) words.push_back(args[i]);

  // sudo is found and run exactly as execvp does (PATH search, the argument
  // vector as it is, no shell), with the hygiene of every child the agent
  // starts. Our standard input is not handed on (sudo asks for a password on
  // the terminal itself); output and error are ours, and sudo stays in our
  // session so it can reach the terminal.
  auto started = system::StartDetached(system::DetachedCommand{
      .argv = words, .inherit_output = true, .new_session = false, .reap = false});

  std::string failure;
  if (!started) {
    failure = started.error().text();
  } else {
    const pid_t pid = *started;
    int status = 0;
    // With reap off, collecting the child is left to this call; a wait interrupted by a signal is
    // simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::cout << std::flush;
      std::exit(0);
    }
    failure = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  std::cout << "Error executing command: " << failure << std::endl;
  // The process ends with 1 whatever the child's own code was; that code appears only in the
  // message.
  std::exit(1);
}

}  // namespace palvenor::console
