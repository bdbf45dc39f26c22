// The listening side of local RPC: one Unix stream socket at a fixed path,
// shared by the daemon's "Daemon" server and the desktop program's "App"
// server.
//
// Listen binds the path (close-on-exec), listens, and gives the socket file
// its mode only after checking that what stands at the path is a socket
// owned by this process's effective user (the check and the change go
// through one descriptor opened without following links, so a link put in
// its place cannot redirect the mode change). Serve accepts on a thread of
// its own and hands each connection, with the caller's credentials read
// from the kernel (SO_PEERCRED), to the owner's function, which then owns
// the descriptor. ServeOn instead lets a server's workers accept: the
// worker that finds a connection waiting takes it and then serves it
// itself, so a call on a fresh connection wakes no second thread; while the
// owner's gate says the connections are at their cap, the next ones wait
// in the listen queue until the owner reopens it. Stop ends the accepting,
// closes the listener and removes the socket file.
//
// The failures come back with the step that failed, so each server keeps
// its own error texts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "intern/rpc/server.h"

namespace palvenor::rpc {

struct ListenOptions {
  mode_t mode = 0666;
  int backlog = 64;
  // The log area of the accept lines ("daemon", "ui").
  std::string log_area = "rpc";
  std::string thread_name = "rpc-accept";
  // How long the acceptor keeps looking for the next connection after one
  // came before it sleeps (0: it sleeps at once): a client that makes call
  // after call, one connection each, then finds it awake.
  std::chrono::microseconds accept_spin{0};
  // Whether the callers handed out come with their supplementary groups;
  // an owner that needs them only for some callers reads them itself
  // (ReadCallerGroups).
  bool caller_groups = true;
};

enum class ListenStep {
  Path,    // the path does not fit a socket address
  Socket,  // socket(), or the wake pipe
  Bind,    // bind() or listen()
  Mode,    // the owner check or the mode change of the socket file
};

struct ListenFailure {
  ListenStep step;
  std::string text;  // the cause: the system's error text, or the check's
};

// Gives the socket file at path its mode once it is known to be a socket
// owned by the effective user. The file is opened once without following
// links, and checked and changed through that descriptor, so nothing put
// in its place (a link to another file, say) is touched. Listen's mode step.
std::expected<void, ListenFailure> SetSocketMode(const std::string& path, mode_t mode);

class UnixListener {
 public:
  // Takes an accepted descriptor (close-on-exec) and its caller.
  using Accept = std::function<void(int fd, Caller caller)>;
  // Called before each accept: waits until another connection may be
  // taken; false ends the accept thread.
  using Gate = std::function<bool()>;
  // Called on a worker before each accept, without waiting: whether
  // another connection may be taken now. After a no, connections wait in
  // the listen queue until the owner calls the listener's Reopener.
  using TryGate = std::function<bool()>;

  UnixListener() = default;
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Nothing is left at path when it fails after the bind.
  std::expected<void, ListenFailure> Listen(const std::string& path, ListenOptions options = {});
  // Starts the accept thread (after a successful Listen).
  void Serve(Accept accept, Gate gate = {});
  // Lets the server's workers accept (after a successful Listen); accept
  // runs on the worker that took the connection, and a connection it
  // attaches to the server is served on that worker. False when the
  // server cannot watch the listener.
  bool ServeOn(Server& server, Accept accept, TryGate gate = {});
  // Looks at the listen queue again after the gate said no (a connection
  // slot freed). Callable from any thread, also once the listener has
  // stopped or is gone.
  std::function<void()> Reopener() const;
  // Wakes and joins the accept thread, closes the listener and removes the
  // socket file; the connections already handed out are the owner's.
  void Stop();

  bool listening() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  void AcceptLoop();
  struct Taker;

  ListenOptions options_;
  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  Accept accept_;
  Gate gate_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::shared_ptr<Taker> taker_;  // accepting on a server's workers
};

}  // namespace palvenor::rpc
