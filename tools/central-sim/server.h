// The stand-in central service on a socket: HTTP/1.1 (or HTTPS) for the
// configuration API and the signalling hub's websocket at
// "/api/client/signal", served by Boost.Beast on a small thread pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "intern/common/error.h"
#include "tools/central-sim/account.h"
#include "tools/central-sim/central.h"
#include "tools/central-sim/hub.h"

namespace palvenor::centralsim {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // address:port; port 0 picks a free one
  // Both set: serve HTTPS and WSS with this certificate chain and key (PEM).
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Serve the scripting API under "/sim/" (see README.md).
  bool control_api = false;
  int threads = 2;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Account account, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every connection and joins the threads. Idempotent.
  void Stop();

  uint16_t port() const;
  std::string host() const;
  // "http://127.0.0.1:PORT" (or https), what an agent puts in ConfigServer.
  std::string BaseURL() const;

  Central& central();
  Hub& hub();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvenor::centralsim
