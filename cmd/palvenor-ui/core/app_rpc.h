// The desktop program's own local RPC service "App" on its client socket
// (/tmp/palvenor-client.sock under the root override), on the project's
// RPC server: the daemon calls "App.ConfigChanged" after logins, logouts,
// setting changes and sync passes so the window refreshes at once.
//
// Start removes a stale socket file, listens, makes the socket 0666 so the
// root daemon can connect whoever the desktop user is, and lets the RPC
// server's workers accept. Only root (the agent) and this program's own
// account are served (SO_PEERCRED); any other caller is closed at once.
// Connections are served by the server's fixed set of workers (none starts
// a thread) within the same frame, element, idle and connection bounds as
// the agent's server, and a connection whose frames cannot be read is
// closed without touching the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/error.h"
#include "intern/rpc/listener.h"
#include "intern/rpc/server.h"

namespace palvenor::uicore {

class App;

// Bounds of the App socket's connections.
struct AppRpcLimits {
  size_t max_frame = 1u << 20;
  size_t max_elements = 65536;
  std::chrono::milliseconds idle_limit{60000};
  std::chrono::milliseconds frame_limit{10000};
  int max_in_flight = 16;
  int max_connections = 128;
};

// "App.OpenWindow"'s check of its argument map.
Status CheckOpenWindowArgs(const rpc::Map& args);

// Removes a file left at path; every failure is a debug line, none stops
// the caller.
Status RemoveSocketFile(const std::string& path);

class AppRpcServer {
 public:
  explicit AppRpcServer(App& app, AppRpcLimits limits = {});
  ~AppRpcServer();
  AppRpcServer(const AppRpcServer&) = delete;
  AppRpcServer& operator=(const AppRpcServer&) = delete;

  // Errors: "Error registering RPC service: ...", "Error listening on
  // socket: ...", "Error changing socket file permissions: ...".
  Status Start(const std::string& path);
  // Ends the accept loop, closes every connection, removes the socket file.
  void Stop();

 private:
  // Admits one accepted connection and hands it to the server's workers
  // (runs on the worker that accepted it).
  void Accepted(int conn, rpc::Caller caller);

  App& app_;
  const AppRpcLimits limits_;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::shared_ptr<rpc::Server> server_ = std::make_shared<rpc::Server>();
  std::mutex mu_;
  std::condition_variable done_cv_;
  int active_ = 0;  // connections being served
  std::atomic<bool> stopping_ = false;
  // Last, so its accepting has stopped before the state it reads goes.
  rpc::UnixListener listener_;
};

}  // namespace palvenor::uicore
