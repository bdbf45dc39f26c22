#include "intern/wireguard/userspace_start.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "intern/common/clock.h"
#include "intern/hostnet/hostargs.h"
#include "intern/system/runner.h"

namespace palvenor::wireguard {

Status StartUserspaceProgram(const std::string& program, std::string_view iface, std::chrono::milliseconds limit) {
  auto name = hostnet::CanonicalIfaceName(iface);
  if (!name) return Fail(name.error());

  // The program stays running after this call, so nothing of the daemon's
  // (sockets, the state files' descriptors) may leak into it. It inherits
  // the environment without the switch that would keep it in the
  // foreground, and its foreground half is waited for below.
  auto started = system::StartDetached(system::DetachedCommand{.argv = {program, *name},
                                                               .search_path = false,
                                                               .new_session = false,
                                                               .unset_env = {"WG_PROCESS_FOREGROUND"},
                                                               .reap = false});
  if (!started) {
    int err = started.error().sys_errno();
    return Fail(Wrap(fmt::format("start {}", program), err != 0 ? ErrnoError(err) : started.error()));
  }
  const pid_t pid = *started;

  auto deadline = MonotonicNow() + limit;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return Failf("exit status {}", WEXITSTATUS(status));
      return Failf("signal: {}", WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown");
    }
    if (got < 0 && errno != EINTR) return Fail(Wrap("wait", ErrnoError(errno)));
    if (MonotonicNow() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Failf("{} did not finish starting within {}ms", program, limit.count());
    }
    SleepFor(std::chrono::milliseconds(5));
  }
}

}  // namespace palvenor::wireguard
