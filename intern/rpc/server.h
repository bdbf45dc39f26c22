// The serving side of local RPC: services with named methods, and the loop
// that serves one accepted connection. The daemon's "Daemon" service and the
// desktop program's "App" service both run on it, so every client and server
// in the system speaks the same frames and value encoding.
//
// Serving one connection: requests are read one after another until the
// peer closes the connection. The method name is split at its last point
// into service and method; an unknown service fails the call with
// "rpc: can't find service <name>", an unknown method with
// "rpc: can't find method <name>". A known method runs on a task of its own
// with a fresh empty reply map; responses are written one at a time, in the
// order the methods finish. A method that fails hands back only its error
// text. A frame that cannot be read (too large, too deeply nested,
// malformed) ends the connection, since the stream cannot be trusted after
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "intern/common/error.h"
#include "intern/rpc/value.h"

namespace palvenor::rpc {

// How long writing one response may take before the connection is given up.
inline constexpr std::chrono::seconds kResponseWriteLimit{30};

using Method = std::function<Status(const Map& args, Map& reply)>;

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service; "rpc: service <name> already defined" when it exists.
  Status Register(const std::string& service, std::map<std::string, Method> methods);

  // Serves fd until the peer closes it or a frame cannot be read, waits for
  // the calls still running, and closes fd.
  void ServeConn(int fd);

  // Number of calls running now (for tests and shutdown).
  int running_calls() const { return running_.load(); }

 private:
  const Method* Lookup(const std::string& full_name, std::string& error) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Method>> services_;
  std::atomic<int> running_{0};
};

}  // namespace palvenor::rpc
