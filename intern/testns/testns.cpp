/*
 * Runs a callback in fresh namespaces by forking twice and reports its outcome through exit codes.
 * RunIsolated forks a child that unshares and forks again, and that second child sets up mounts
 * and loopback before calling the body. The middle process passes the inner exit code on, and the
 * calling test expects 0.
 */
#include "intern/testns/testns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace palvenor::testns {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testns: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  _exit(3);
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 4;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Process 1 of the new pid namespace.
[[noreturn]] void RunBody(const std::function<void()>& body) {
  // A fork clears this setting in the child, so the outer child's own call does not cover this
  // process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Must come before the mounts below: with shared propagation they would also appear in the
  // host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Die("tmpfs on /run");
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) Die("tmpfs on /tmp");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Die("proc");
  // Bring loopback up: a fresh network namespace starts with it down.
  pid_t ip = fork();
  if (ip == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 1);
    execlp("ip", "ip", "link", "set", "lo", "up", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (ip < 0 || WaitExit(ip) != 0) Die("ip link set lo up");

  body();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void RunIsolated(const std::function<void()>& body) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t outer = fork();
  ASSERT_GE(outer, 0) << "fork: " << std::strerror(errno);
  if (outer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) Die("unshare");
    // unshare leaves the caller in its old pid namespace; only children forked afterwards enter
    // the new one, the first as process 1.
    pid_t init = fork();
    if (init < 0) Die("fork");
    if (init == 0) RunBody(body);
    _exit(WaitExit(init));
  }
  int code = WaitExit(outer);
  EXPECT_EQ(code, 0) << "the isolated test body failed (exit " << code << "), see its output above";
}

}  // namespace palvenor::testns
