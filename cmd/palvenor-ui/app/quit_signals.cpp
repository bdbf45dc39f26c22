#include "cmd/palvenor-ui/app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace palvenor::ui {
namespace {

// The pipe's ends; set once, before the handler is installed.
int g_read_end = -1;
int g_write_end = -1;

void OnQuitSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds a request; dropping this one loses nothing.
  (void)!::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

Status InstallQuitSignals() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      result = Fail(Wrap("quit signals: pipe", ErrnoError(errno)));
      return;
    }
    // Only the write end is non-blocking (the handler never waits).
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    g_read_end = fds[0];
    g_write_end = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
      if (::sigaction(sig, &sa, nullptr) != 0) {
        result = Fail(Wrap("quit signals: sigaction", ErrnoError(errno)));
        return;
      }
    }
    // Unblocked here: an inherited mask would keep them pending forever.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  });
  return result;
}

int WaitForQuitSignal() {
  if (g_read_end < 0) return 0;
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(g_read_end, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace palvenor::ui
