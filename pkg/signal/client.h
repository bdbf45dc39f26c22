// One authenticated connection to the signalling hub.
//
// A Client is made, connected once and closed once; it is never reused.
// While connected it runs three threads: the reader (reads envelopes and
// hands them on), the handler (calls OnMessage one message at a time, in
// arrival order, so a slow handler never holds up reads, pings or writes)
// and the writer (the only thread that writes: queued messages and a ping
// every 30 s, each under a 10 s deadline). A hub that sends nothing, not
// even the pong to a ping, for 40 s is taken as gone: the client closes, and
// its owner reconnects as for any lost connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "intern/common/error.h"
#include "intern/common/time.h"
#include "pkg/signal/message.h"
#include "pkg/signal/websocket.h"

namespace palvenor::signal {

inline constexpr size_t kSendQueueSize = 10;
// Received messages waiting for the handler beyond this are dropped.
inline constexpr size_t kHandlerQueueSize = 256;

struct ClientTiming {
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration auth_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  Duration ping_interval = std::chrono::seconds(30);
  // A connection on which nothing (no message, no pong) arrived for this
  // long is lost: the hub answers a ping within write_timeout, so a live
  // hub is never silent for much more than ping_interval. Zero: no bound.
  Duration silence_limit = std::chrono::seconds(40);
  size_t max_message_bytes = 1 << 20;
};

// The hub's answer to the authentication message (its payload): only
// {"auth": "ok"} succeeds. Errors: "failed to parse auth response: ...",
// "auth rejected: <error>", "unexpected auth response: <object>".
Status CheckAuthResponse(std::string_view payload);

// The error text's mark of a failure that only means the network is down.
bool IsNetworkError(const Error& e);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // node id = lower-case "node_name.account_id". Nothing is dialled.
  static std::shared_ptr<Client> NewClient(std::string url, std::string_view node_name, std::string_view account_id,
                                           std::string hub_id, std::string username, std::string auth_token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect.
  MessageHandler OnMessage;
  ClientTiming timing;
  // Where the client's own lines go (debug lines and warnings); none: nowhere.
  enum class LogLevel { Debug, Warning };
  std::function<void(LogLevel, const std::string&)> Log;
  std::string user_agent;

  // Dials, authenticates (only {"auth": "ok"} succeeds) and starts the
  // threads. Errors: "websocket dial failed: ...", "authentication failed: ...".
  Status Connect();
  // Queues one message without waiting; an empty from is the node id.
  // Errors: "send buffer full", "client closed", "invalid payload: ...".
  Status Send(std::string type, std::string from, std::string to, std::string payload);
  // Ends the threads and the connection; later calls return no error. The
  // threads keep the client alive until they end, so an owner that drops a
  // connected client must Close it.
  Status Close();
  bool IsConnected() const;
  Time ConnectedSince() const;
  // Closed (the end of the "context").
  bool Done() const;
  // Waits until closed or the timeout passes; true when closed.
  bool WaitDone(Duration timeout) const;
  // Waits until the connection is closed or st asks to stop; true when it
  // is closed.
  bool WaitDone(std::stop_token st) const;
  // After Close: waits until the client's threads have ended (a handler
  // that runs finishes first). Not to be called from a handler.
  void WaitStopped() const;

  const std::string& node_id() const { return node_id_; }
  const std::string& hub_id() const { return hub_id_; }
  const std::string& url() const { return url_; }
  // Ping frames written so far.
  uint64_t PingsSent() const { return pings_sent_.load(); }

 private:
  Client() = default;
  Status Authenticate();
  void ReadLoop();
  void HandleLoop();
  void WriteLoop();
  void Debug(const std::string& text) const;
  void Warn(const std::string& text) const;

  std::string url_, node_id_, hub_id_, username_, auth_token_;

  mutable std::mutex mu_;  // conn_, connected_at_, and every websocket write
  std::shared_ptr<WebSocket> conn_;
  Time connected_at_;
  // The connection for aborting it without waiting for a write under mu_;
  // set once by Connect before any thread starts.
  std::shared_ptr<WebSocket> abort_conn_;

  mutable std::mutex state_mu_;  // the queues and the closed flag
  mutable std::condition_variable_any state_cv_;
  std::deque<Message> send_queue_;
  std::deque<Message> handle_queue_;
  bool closed_ = false;
  int running_ = 0;  // threads not yet ended

  std::atomic<uint64_t> pings_sent_{0};
  std::thread reader_, handler_, writer_;
};

}  // namespace palvenor::signal
