// The daemon's local RPC service "Daemon" on the agent socket. Each accepted
// connection is served by a task of its own; methods run concurrently and
// rely on the stores' locks. Other packages add their methods with
// AddMethod before the server starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/error.h"
#include "intern/rpc/server.h"

namespace palvenor::daemon {

class AgentRpcServer {
 public:
  // The methods this package serves itself ("WaitForEvent", "Version").
  AgentRpcServer();
  ~AgentRpcServer();

  // Adds a method of the "Daemon" service (name without the service).
  void AddMethod(const std::string& name, rpc::Method method);

  // Listens on socket_path (a stale socket file is replaced) and serves in a
  // task of its own.
  Status Start(const std::string& socket_path);
  // Stops accepting, shuts the connections being served, waits a moment
  // for their tasks (a long poll may still be waiting; it ends on its own)
  // and removes the socket file.
  void Shutdown();

 private:
  // What the connection tasks share with the server; they keep it alive,
  // so a task that outlasts Shutdown never touches a freed server.
  struct Shared {
    rpc::Server server;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> open_conns;
    int active = 0;
  };
  void AcceptLoop();

  std::map<std::string, rpc::Method> methods_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

}  // namespace palvenor::daemon
