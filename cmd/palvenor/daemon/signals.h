// SIGINT and SIGTERM for the daemon. A handler writes the signal number to a
// pipe and one thread reads it and calls every subscriber, so the stop logic
// runs on a normal thread whatever thread the kernel picked.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace palvenor::daemon {

class SignalHub {
 public:
  using Handler = std::function<void(int signo)>;

  // Installs the handlers for SIGINT and SIGTERM (once per process).
  static SignalHub& Get();

  void Subscribe(Handler handler);
  // Delivers signo to the subscribers as a received signal would.
  void Deliver(int signo);

 private:
  SignalHub();
  void ReadLoop();

  std::mutex mu_;
  std::vector<Handler> handlers_;
  int pipe_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace palvenor::daemon
