/*
 * Gives tests scratch folders, plain file access, polling and child processes that clean up after
 * themselves. TempDir and BackgroundProcess tie a folder or a process to a C++ value, and
 * ProcessPathsRoot builds on a TempDir that lives as long as the process.
 */
#include "intern/testutil/testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "intern/paths/paths.h"

namespace palvenor::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/palvenor-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights on the folder, and remove_all could then not
  // empty it. Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

const std::string& ProcessPathsRoot() {
  static const TempDir dir;
  // Again on every call: a test in between may have set a root of its own.
  paths::SetPathsRoot(dir.path());
  // Must follow SetPathsRoot, so that ConfigDir is taken from the new root.
  std::filesystem::create_directories(paths::GetPaths().ConfigDir);
  return dir.path();
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

bool IsRoot() { return ::geteuid() == 0; }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the clock is read, so a zero timeout still gets one try and a condition met
    // during the last sleep counts.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, std::vector<std::string> extra_env,
                                     std::string out_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string item = *e;
    bool replaced = false;
    for (const auto& extra : extra_env) {
      // The prefix includes the "=": an extra "HOME=/x" replaces the inherited "HOME=..." but
      // leaves "HOMEDIR=..." alone.
      replaced = replaced || item.starts_with(extra.substr(0, extra.find('=') + 1));
    }
    if (!replaced) env.push_back(item);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These hold pointers into the strings of env and argv, so neither vector may change before the
  // spawn.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = out_path.empty() ? "/dev/null" : out_path;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after descriptor 1 is opened, so that errors land in the same output as normal text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of the test process (or of whatever started it) leaks in.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A child inherits the blocked signals of the thread that starts it; an empty mask lets the
  // signal given to Stop reach it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

BackgroundProcess::~BackgroundProcess() { (void)Stop(SIGKILL); }

int BackgroundProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(5'000);
  }
  // Once reaped, the pid may be given to another process. Clearing it makes a second Stop, or the
  // destructor, return -1 without sending a signal.
  pid_ = -1;
  return status;
}

}  // namespace palvenor::testutil
