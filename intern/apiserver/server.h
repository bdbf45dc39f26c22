// The host API: a small HTTP/1.1 server on TCP 0.0.0.0:51820 that peers use
// over the tunnel. "/conntest" takes connection-test requests; every other
// path answers this host's identity.
//
// Limits: the request header (request line included) at most 1024 bytes
// and read within 2 s, the whole request within 5 s, the answer written
// within 5 s; every answer closes its connection. Bodies are read up to the
// route's limit (1024 bytes for "/", 2048 for "/conntest") and the rest is
// dropped unread into memory. At most 64 connections are served at once,
// at most 8 of them from one address, and addresses outside the mesh
// network (the underlay) hold at most three quarters of them, so peers on
// the tunnel always find room. When a newcomer finds no room, the oldest
// connection that has not delivered its request head yet is closed for it
// (an underlay newcomer only ever takes an underlay source's place);
// without such a one the newcomer is closed unanswered.
//
// The daemon hands over the listening socket that its single-instance check
// opened, so the port is never free in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "intern/apiserver/conntest.h"
#include "intern/common/error.h"
#include "intern/common/time.h"
#include "intern/models/config.h"

namespace palvenor::apiserver {

inline constexpr uint16_t kHostAPIPort = 51820;

struct ServerOptions {
  // A listening TCP socket to serve (the server owns it from now on); -1
  // opens 0.0.0.0:port itself.
  int listen_fd = -1;
  uint16_t port = kHostAPIPort;
  // A fresh configuration copy per request (unset: an empty record).
  std::function<models::Config()> config;
  // The connection-test service's parts; its stores are required.
  ConnTestDeps conntest;
  std::size_t header_limit = 1024;
  Duration header_timeout = std::chrono::seconds(2);
  Duration read_timeout = std::chrono::seconds(5);
  Duration write_timeout = std::chrono::seconds(5);
  Duration shutdown_grace = std::chrono::seconds(5);
  int threads = 2;
  // Connections served at once, in all and from one source address; one
  // beyond either is closed at once, unanswered.
  int max_sessions = 64;
  int max_sessions_per_source = 8;
};

class HostAPI {
 public:
  explicit HostAPI(ServerOptions options);
  // Shuts down when still running.
  ~HostAPI();
  HostAPI(const HostAPI&) = delete;
  HostAPI& operator=(const HostAPI&) = delete;

  // Takes or opens the listener and starts serving on tasks of its own.
  // Fails when the port cannot be listened on.
  Status Start();
  // The port listened on (after Start).
  uint16_t port() const;
  // Stops accepting, waits up to the grace period for requests in flight,
  // then ends every connection and the test-backs. Fails with "context
  // deadline exceeded" when requests were still in flight. Idempotent.
  Status Shutdown();
  // Blocks until Shutdown has ended the server.
  void Wait();

  ConnTestService& conntest();

  // The server's state, shared with its connections (server.cpp).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's host API, as the daemon runs it: starts serving (logging
// "Failed to create TCP4 listener on port %d: %v" when it cannot listen)
// and returns; the server runs on tasks of its own until ShutdownAPIServer.
Status StartAPIServer(ServerOptions options = {});
// StartAPIServer, then waits until the server is shut down.
void HostAPIServer(ServerOptions options = {});
// Shuts the process's host API down within its grace period; nothing when
// none was started.
void ShutdownAPIServer();

}  // namespace palvenor::apiserver
