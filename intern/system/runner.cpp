/*
 * Starts child processes with posix_spawn, either waiting for them and collecting their output or
 * leaving them to run. Callers reach the installed runner through GetRunner: ProcessRunner spawns,
 * RecordingRunner answers from rules, and SpyRunner notes the command and passes it on. Run
 * reports a child that ended badly inside its result, and RunChecked turns that into an error.
 * Both ways of spawning share ApplySpawnHygiene, which has to come after the other file actions
 * are added.
 */
#include "intern/system/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <thread>

extern char** environ;

namespace palvenor::system {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. A move empties the source, so no number is closed twice;
// by the second close it could belong to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; returns false at end of file or on error.
bool DrainInto(int fd, std::string& out) {
  char buf[16384];
  // Reads on until the pipe is empty, so fd must be non-blocking or the last read would wait. True
  // means still open with nothing more to read for now.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Ties the destroy calls to scope, so that early returns release both objects.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttr() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A bare name that was not found gets the PATH wording; other cases name the failed exec. The
// errno stays in the error so that callers can tell the cases apart.
Error SpawnError(const std::string& name, int err) {
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name)).with_errno(err);
  }
  return Error(fmt::format("fork/exec {}: {}", name, ErrnoText(err))).with_errno(err);
}

// Tool names resolved to paths once per value of PATH: a spawn by name
// tries every PATH entry in turn, on every run. Only found paths are kept; a
// kept path that has gone is looked up afresh, and a changed PATH forgets
// them all.
std::mutex g_paths_mu;
std::unordered_map<std::string, std::string> g_paths;  // guarded by g_paths_mu
std::string g_paths_for;                                // the PATH they were found on

std::optional<std::string> CachedPath(const std::string& name) {
  // Held during the search too, so a second task asking for the same new name waits and then finds
  // the entry.
  std::lock_guard lock(g_paths_mu);
  const char* env_path = std::getenv("PATH");
  std::string_view current = env_path != nullptr ? env_path : "";
  if (current != g_paths_for) {
    g_paths.clear();
    g_paths_for = std::string(current);
  }
  auto it = g_paths.find(name);
  if (it != g_paths.end()) return it->second;
  auto found = LookPath(name);
  // A miss is not kept, so a tool installed later is found on the next run.
  if (found) g_paths.emplace(name, *found);
  return found;
}

void ForgetPath(const std::string& name) {
  std::lock_guard lock(g_paths_mu);
  g_paths.erase(name);
}

}  // namespace

// The order matters, because ProcessRunner sets exit_code to -1 for time-outs and signals as well.
// A child ended by SIGKILL gives "signal: killed", not "exit status -1".
Status CommandResult::status() const {
  if (timed_out) return Fail("timed out");
  if (term_signal != 0) {
    std::string name = strsignal(term_signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Failf("signal: {}", name);
  }
  if (exit_code != 0) return Failf("exit status {}", exit_code);
  return {};
}

// Joins without quoting, so an argument with a space looks like two; fit for messages and
// comparisons, not for a shell.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A command that could not start keeps its own error. A bad status gets the child's output
// appended, with trailing newlines and spaces cut, as in "exit status 2: no such device".
Result<CommandResult> Runner::RunChecked(const Command& cmd) {
  auto r = Run(cmd);
  if (!r) return r;
  if (auto st = r->status(); !st) {
    std::string detail = r->combined();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    if (!detail.empty()) return Fail(Error(fmt::format("{}: {}", st.error().text(), detail)));
    return Fail(st.error());
  }
  return r;
}

namespace {

// The hygiene of every child the agent starts: in the child every
// descriptor from 3 up is closed (also those a library opened without
// close-on-exec), the signal mask is empty and every signal has its default
// disposition. flags are further POSIX_SPAWN_* flags.
void ApplySpawnHygiene(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr, short flags) {
  // File actions run in the order they were added, so this one must come last: the dup2 actions
  // before it still need descriptors above 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // A blocked mask and ignored signals would otherwise pass through exec into the child.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set count only with these flags. The call replaces the whole flag
  // word, so further flags must come in through the parameter.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace

// One poll loop feeds the input, drains both outputs and watches for the exit until the deadline.
// Both outputs have to be drained together, since a child blocked on a full pipe would not end. An
// error is returned only when the child could not be started.
Result<CommandResult> ProcessRunner::Run(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail("exec: no command");

  int out_pipe[2], err_pipe[2], in_pair[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // write end would hold back end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Wrap("pipe", ErrnoError(errno)));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Wrap("pipe", ErrnoError(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // A socket pair for standard input: writing to a child that has closed its
  // input then fails with EPIPE instead of raising SIGPIPE in the daemon.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Fail(Wrap("socketpair", ErrnoError(errno)));
  }
  Fd in_w(in_pair[0]), in_r(in_pair[1]);
  // Without input the child reads end of file at once.
  if (!cmd.input) ::shutdown(in_w.get(), SHUT_WR);

  SpawnAttr sp;
  if (!cmd.inherit_stdio) {
    posix_spawn_file_actions_adddup2(&sp.actions_, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&sp.actions_, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&sp.actions_, err_w.get(), 2);
  }
  // Its own process group, so a time-out can stop the child and whatever it
  // started.
  posix_spawnattr_setpgroup(&sp.attr_, 0);
  ApplySpawnHygiene(sp.actions_, sp.attr_, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& extra : cmd.extra_env) {
    auto eq = extra.find('=');
    // The key keeps its equals sign, so LANG=C replaces an inherited LANG=de_DE but leaves
    // LANGUAGE alone.
    std::string key = extra.substr(0, eq == std::string::npos ? extra.size() : eq + 1);
    std::erase_if(env_store, [&](const std::string& v) { return v.starts_with(key); });
    env_store.push_back(extra);
  }
  std::vector<char*> envp;
  // envp points into env_store, which must not change or go away before the spawn.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  // posix_spawn wants pointers to writable text, and cmd is const, hence the copy.
  std::vector<std::string> argv_store = cmd.argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  const std::string& name = cmd.argv[0];
  if (name.find('/') == std::string::npos) {
    auto path = CachedPath(name);
    rc = path ? ::posix_spawn(&pid, path->c_str(), &sp.actions_, &sp.attr_, argv.data(), envp.data()) : ENOENT;
    // The kept path may have gone since it was found, so it is dropped and PATH is searched once
    // more. There is no second retry.
    if (path && rc == ENOENT) {
      ForgetPath(name);
      path = CachedPath(name);
      if (path) rc = ::posix_spawn(&pid, path->c_str(), &sp.actions_, &sp.attr_, argv.data(), envp.data());
    }
  } else {
    rc = ::posix_spawn(&pid, name.c_str(), &sp.actions_, &sp.attr_, argv.data(), envp.data());
  }
  if (rc != 0) return Fail(SpawnError(cmd.argv[0], rc));

  // The child has its own copies now. If the write ends stayed open here, the outputs would not
  // reach end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  SetNonBlocking(in_w.get());

  // A pidfd becomes readable when the child ends, so poll can wait for that and the pipes
  // together. It is -1 where the kernel lacks the call, and the loop then asks waitpid instead.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  CommandResult result;
  const std::string input = cmd.input.value_or("");
  size_t written = 0;
  bool out_open = true, err_open = true, in_open = cmd.input.has_value() && !cmd.inherit_stdio;
  bool exited = false;
  int wstatus = 0;
  const auto deadline = Clock::now() + cmd.timeout;

  // True only once the child has been collected and wstatus filled. With WNOHANG a running child
  // makes waitpid return 0, which gives false.
  auto reap = [&](int flags) {
    for (;;) {
      pid_t w = ::waitpid(pid, &wstatus, flags);
      if (w == pid) return true;
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
  };

  while (!exited) {
    // Everything is sent, or the input was empty to begin with; closing gives the child its end of
    // file.
    if (in_open && written == input.size()) {
      in_w.reset();
      in_open = false;
    }
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    // Closed descriptors are left out of fds, so each index names the slot used in this round, or
    // -1 for none.
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out_open) fds[idx_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[idx_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_open) fds[idx_in = n++] = {in_w.get(), POLLOUT, 0};
    if (pidfd.get() >= 0) fds[idx_pid = n++] = {pidfd.get(), POLLIN, 0};

    auto now = Clock::now();
    // Time is up. SIGKILL goes to the whole group and then to the child, which can neither catch
    // nor ignore it; the blocking reap keeps it from staying a zombie.
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(0);
      result.timed_out = true;
      exited = true;
      break;
    }
    // The cast drops fractions and the added one makes up for them: with 0.4 ms left poll waits 1
    // ms, where 0 would make the loop spin.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    // Without a pidfd, look for the exit now and then.
    if (pidfd.get() < 0) wait_ms = std::min(wait_ms, 20);
    int pr = ::poll(fds.data(), n, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (idx_out >= 0 && fds[idx_out].revents) out_open = DrainInto(out_r.get(), result.out);
    if (idx_err >= 0 && fds[idx_err].revents) err_open = DrainInto(err_r.get(), result.err);
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
        in_open = false;
      } else {
        // May take only part of the rest; written advances by that much and the next round goes on
        // from there. An error such as EPIPE ends the input but not the run.
        ssize_t w = ::send(in_w.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in_w.reset();
          in_open = false;
        }
      }
    }
    if (pidfd.get() < 0 || (idx_pid >= 0 && fds[idx_pid].revents)) {
      exited = reap(WNOHANG);
    }
    // Both pipes closed: the child is done or about to be.
    if (!exited && !out_open && !err_open && !in_open && pidfd.get() < 0) exited = reap(0);
  }
  // The child has ended, so everything it wrote is in the pipes already;
  // take it without waiting for any process it left behind.
  if (out_open) DrainInto(out_r.get(), result.out);
  if (err_open) DrainInto(err_r.get(), result.err);

  // A time-out is told by timed_out alone: term_signal stays unset even when SIGKILL ended the
  // child.
  if (!result.timed_out) {
    if (WIFEXITED(wstatus)) {
      result.exit_code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
      result.exit_code = -1;
      result.term_signal = WTERMSIG(wstatus);
    }
  } else {
    result.exit_code = -1;
  }
  return result;
}

// The responder is copied out and called after the lock is released, so it may use this runner
// itself.
Result<CommandResult> RecordingRunner::Run(const Command& cmd) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd.argv);
    // Searched from the newest rule back, so a later On overrides an earlier one for the same
    // prefix.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      const auto& prefix = it->first;
      // The size test comes first because std::equal would read past a shorter argv. A rule for
      // {"ip", "link"} matches "ip link show" but not "ip".
      if (prefix.size() <= cmd.argv.size() && std::equal(prefix.begin(), prefix.end(), cmd.argv.begin())) {
        responder = it->second;
        break;
      }
    }
  }
  if (responder) return responder(cmd);
  return CommandResult{};
}

void RecordingRunner::On(std::vector<std::string> prefix, Responder responder) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(prefix), std::move(responder));
}

void RecordingRunner::OnOutput(std::vector<std::string> prefix, std::string out, int exit_code) {
  // Captures copies, because the rule outlives this call.
  On(std::move(prefix), [out, exit_code](const Command&) -> Result<CommandResult> {
    CommandResult r;
    r.out = out;
    r.exit_code = exit_code;
    return r;
  });
}

std::vector<std::vector<std::string>> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::call_texts() const {
  std::vector<std::string> out;
  // calls() locks and returns a copy, so the loop itself needs no lock.
  for (const auto& c : calls()) out.push_back(CommandText(c));
  return out;
}

// Drops the rules as well as the calls, so answers must be set up again afterwards.
void RecordingRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  rules_.clear();
}

Result<CommandResult> SpyRunner::Run(const Command& cmd) {
  {
    std::lock_guard lock(mu_);
    // Noted before the run, so commands that fail are listed too. The lock ends before the real
    // run, so a slow command does not hold up other callers.
    calls_.push_back(CommandText(cmd.argv));
  }
  return real_.Run(cmd);
}

std::vector<std::string> SpyRunner::Take() {
  std::lock_guard lock(mu_);
  // Reads and empties under one lock, so a call noted by another thread is not lost in between.
  return std::exchange(calls_, {});
}

namespace {
std::atomic<std::shared_ptr<Runner>>& InstalledRunner() {
  // Never deleted, so code that runs during static destruction can still get a runner.
  static auto* installed = new std::atomic<std::shared_ptr<Runner>>(std::make_shared<ProcessRunner>());
  return *installed;
}
}  // namespace

Runner& GetRunner() {
  // Keeps the runner alive while this thread uses the reference, even if SetRunner swaps it
  // elsewhere. The next GetRunner on the same thread may release it, so do not store the
  // reference.
  thread_local std::shared_ptr<Runner> hold;
  hold = InstalledRunner().load();
  return *hold;
}

void SetRunner(std::shared_ptr<Runner> runner) {
  // A null pointer puts a fresh ProcessRunner back.
  InstalledRunner().store(runner ? std::move(runner) : std::make_shared<ProcessRunner>());
}

// A name with a slash is returned unchecked. An empty PATH entry means the current directory, so
// "/a::/b" tries /a, then ".", then /b.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    // Directories pass the X_OK test too, so they are ruled out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Returns the pid as soon as the child has started; how the child ends is not reported.
Result<int> StartDetached(const DetachedCommand& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail("exec: no command");
  SpawnAttr sp;
  posix_spawn_file_actions_addopen(&sp.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.inherit_output) {
    // Standard output and error stay as they are.
  } else if (cmd.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&sp.actions_, cmd.output_fd, 1);
    posix_spawn_file_actions_adddup2(&sp.actions_, cmd.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&sp.actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sp.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  ApplySpawnHygiene(sp.actions_, sp.attr_, cmd.new_session ? POSIX_SPAWN_SETSID : 0);

  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = std::ranges::any_of(cmd.unset_env, [&](const std::string& name) {
      // Needs the whole name followed by an equals sign: unsetting FOO drops FOO=1 and keeps
      // FOOBAR=1. The length test makes the index valid.
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!dropped) env_store.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = cmd.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH itself, so the path cache is not used here.
  int rc = cmd.search_path ? ::posix_spawnp(&pid, argv[0], &sp.actions_, &sp.attr_, argv.data(), envp.data())
                           : ::posix_spawn(&pid, argv[0], &sp.actions_, &sp.attr_, argv.data(), envp.data());
  if (rc != 0) {
    if (cmd.search_path) return Fail(SpawnError(cmd.argv[0], rc));
    return Fail(Error(fmt::format("fork/exec {}: {}", cmd.argv[0], ErrnoText(rc))).with_errno(rc));
  }
  if (cmd.reap) {
    // An ended child stays a zombie until someone waits for it. The thread holds only a copy of
    // pid, so it can outlast this call; nothing else should wait for that pid.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return static_cast<int>(pid);
}

// Rewords errors that carry an errno using strerror's text, except for a bare name that was not
// found, which keeps the PATH wording of SpawnError.
Result<int> StartDetached(const std::vector<std::string>& argv) {
  auto pid = StartDetached(DetachedCommand{.argv = argv});
  if (!pid && pid.error().sys_errno() != 0 && !(pid.error().sys_errno() == ENOENT && argv[0].find('/') == std::string::npos)) {
    return Fail(Error("fork/exec " + argv[0] + ": " + std::strerror(pid.error().sys_errno())));
  }
  return pid;
}

}  // namespace palvenor::system
