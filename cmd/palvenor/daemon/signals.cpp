/*
 * Carries SIGINT and SIGTERM out of signal context through a pipe. The first Get call opens the
 * pipe, installs OnSignal and starts the detached ReadLoop thread, which passes each byte it reads
 * to Deliver. Where the pipe cannot be made, no handler is installed and only direct Deliver calls
 * reach the subscribers.
 */
#include "cmd/palvenor/daemon/signals.h"
#include "intern/common/thread_name.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace palvenor::daemon {
namespace {

int g_write_fd = -1;

void OnSignal(int signo) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  if (g_write_fd >= 0) (void)!::write(g_write_fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalHub& SignalHub::Get() {
  // Never destroyed: the reader thread lives for the whole process.
  static auto* hub = new SignalHub();
  return *hub;
}

SignalHub::SignalHub() {
  if (::pipe2(pipe_, O_CLOEXEC) == 0) {
    g_write_fd = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    reader_ = std::thread([this] {
      SetThreadName("unix-signals");
      ReadLoop();
    });
    reader_.detach();
  }
}

void SignalHub::Subscribe(Handler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

void SignalHub::Deliver(int signo) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    // The handlers run from a copy with mu_ released, so one may call Subscribe without a
    // deadlock.
    handlers = handlers_;
  }
  for (auto& h : handlers) h(signo);
}

void SignalHub::ReadLoop() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Deliver(b);
  }
}

}  // namespace palvenor::daemon
