// Test helpers of the desktop program's core: a stand-in daemon (the
// project's RPC server on a temporary socket with scripted replies) and a
// window context that records the page events.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/palvenor-ui/core/window_context.h"
#include "intern/rpc/server.h"

namespace palvenor::uicore::testing {

// One thread accepts connections and each connection gets a thread of its own, so handlers may run
// at the same time and must lock what they share.
class StandInDaemon {
 public:
  using Handler = std::function<Status(const rpc::Map&, rpc::Map&)>;

  // The socket is listening before the constructor returns, so a client can connect at once. The
  // accept thread starts last, when the descriptor it uses is ready.
  explicit StandInDaemon(std::string path) : path_(std::move(path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated even when it
    // is cut.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("stand-in daemon: cannot listen on " + path_);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  // The order matters. Joining the acceptor first means no connection can be added; shutting the
  // sockets down then ends reads that connection threads may be blocked in; clearing conns_ joins
  // those threads.
  ~StandInDaemon() {
    acceptor_.request_stop();
    acceptor_.join();
    for (int c : Conns()) ::shutdown(c, SHUT_RDWR);
    // mu_ must not be held here, because each connection thread takes it to remove its descriptor
    // before it ends.
    conns_.clear();
    ::close(listen_fd_);
  }

  // Registers the "Daemon" methods; each call is counted by name.
  void Serve(std::map<std::string, Handler> methods) {
    std::map<std::string, rpc::Method> wrapped;
    for (auto& [name, fn] : methods) {
      // The lock covers only the count, so a slow handler holds up neither Calls nor other
      // connections. The call is counted before the handler runs, even if that fails.
      wrapped[name] = [this, name, fn](const rpc::Map& a, rpc::Map& r) {
        {
          std::lock_guard lock(mu_);
          calls_.push_back(name);
        }
        return fn(a, r);
      };
    }
    (void)server_.Register("Daemon", std::move(wrapped));
  }

  int Calls(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }

 private:
  std::vector<int> Conns() {
    std::lock_guard lock(mu_);
    return open_;
  }
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice a stop request when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        // Recorded before its thread starts, so the destructor can find the descriptor and the
        // thread's erase has an entry to remove.
        open_.push_back(c);
      }
      conns_.emplace_back([this, c] {
        server_.ServeConn(c);
        std::lock_guard lock(mu_);
        std::erase(open_, c);
      });
    }
  }

  std::string path_;
  rpc::Server server_;
  int listen_fd_ = -1;
  // Guards calls_ and open_. conns_ needs no lock: only the acceptor touches it until the
  // destructor has joined that thread.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> open_;
  // Finished threads stay here until the destructor clears the list.
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// Records every page event; the window operations only count.
class RecordingContext final : public WindowContext {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void Show() override { ++shows; }
  void Hide() override { ++hides; }
  void Center() override {}
  void Quit() override { ++quits; }
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // Works on the copy from Events and takes no lock itself, since locking mu_ twice on one
    // thread is not allowed.
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Atomic, so tests can read the counts without the lock while another thread shows or hides the
  // window.
  std::atomic<int> shows = 0, hides = 0, quits = 0;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace palvenor::uicore::testing
