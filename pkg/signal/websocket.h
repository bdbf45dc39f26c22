// One websocket connection to the hub (ws:// or wss://), with deadlines.
//
// Boost.Beast lives only in websocket.cpp. Each connection runs its own
// I/O thread; the calls below start an operation there and wait for it. At
// most one Read and one Write/Ping may run at a time (the Client's read and
// write tasks). A deadline that passes closes the socket, so the operation
// fails with "i/o timeout" and the connection is finished.
//
// wss verifies the hub's certificate against the system's trusted roots
// (OpenSSL's defaults, which honour SSL_CERT_FILE and SSL_CERT_DIR) and its
// host name or IP address, and sends the host name as SNI.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::signal {

struct DialOptions {
  std::string user_agent;
  Duration handshake_timeout = std::chrono::seconds(10);
  size_t max_message_bytes = 1 << 20;
};

class WebSocket {
 public:
  // Resolves, connects, (TLS-)handshakes and upgrades within
  // handshake_timeout. No proxy, no compression, no subprotocol.
  static Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, const DialOptions& options);
  virtual ~WebSocket() = default;

  // The next text or binary message; timeout zero waits without limit.
  virtual Result<std::string> Read(Duration timeout) = 0;
  virtual Status Write(std::string_view text, Duration timeout) = 0;
  // A ping control frame with an empty body.
  virtual Status Ping(Duration timeout) = 0;
  // A normal close (at most 1 s), then the socket goes; pending operations
  // end. Safe from any thread, more than once.
  virtual Status Close() = 0;
  // The status code of the close frame the hub sent, 0 when none came.
  virtual int RemoteCloseCode() const = 0;
  // When the last frame of any kind (message, pong, ping, close) came from
  // the hub; the end of the handshake before the first. Frames arrive only
  // while a Read is under way.
  virtual std::chrono::steady_clock::time_point LastReceived() const = 0;
};

}  // namespace palvenor::signal
