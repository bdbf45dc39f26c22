#include "intern/wireguard/userspace_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "intern/hostnet/hostargs.h"
#include "intern/system/runner.h"

extern char** environ;

namespace palvenor::wireguard {

Status StartUserspaceProgram(const std::string& program, std::string_view iface, std::chrono::milliseconds limit) {
  auto name = hostnet::CanonicalIfaceName(iface);
  if (!name) return Fail(name.error());

  // The inherited environment, without the switch that would keep the
  // program in the foreground.
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "WG_PROCESS_FOREGROUND=", 22) == 0) continue;
    env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  std::vector<char*> argv = {arg0.data(), name->data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program stays running after this call, so nothing of the daemon's
  // (sockets, the state files' descriptors) may leak into it.
  system::ApplySpawnHygiene(fa, attr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Wrap(fmt::format("start {}", program), ErrnoError(rc)));

  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return Failf("exit status {}", WEXITSTATUS(status));
      return Failf("signal: {}", WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown");
    }
    if (got < 0 && errno != EINTR) return Fail(Wrap("wait", ErrnoError(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Failf("{} did not finish starting within {}ms", program, limit.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace palvenor::wireguard
