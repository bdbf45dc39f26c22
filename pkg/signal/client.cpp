/*
 * Connects to the hub over a WebSocket, authenticates, and then moves messages through two bounded
 * queues served by three threads. The reader decodes frames into the handler queue, the handler
 * passes them to OnMessage, and the writer sends what Send queued and pings when idle. The closed
 * flag and the queues are guarded by state_mu_, conn_ and writes by mu_, and no method here takes
 * one while holding the other. Whichever side fails first calls Close, which sets the flag that
 * ends all three loops.
 */
#include "pkg/signal/client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "intern/common/clock.h"
#include "pkg/jsondepth/depth.h"
#include "intern/common/thread_name.h"

namespace palvenor::signal {

using nlohmann::json;

bool IsNetworkError(const Error& e) {
  std::string text = e.text();
  // The marks below are in lower case, so the text is lowered before the search.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kMarks[] = {
      "network is unreachable", "no route to host",    "i/o timeout", "server misbehaving",
      "connection refused",     "no such host",        "host not found",
      "certificate has expired or is not yet valid",
  };
  for (auto m : kMarks) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

Status CheckAuthResponse(std::string_view payload) {
  // Runs before the parse, so a payload it refuses never reaches the parser.
  if (auto depth = jsondepth::CheckJSON(payload); !depth) {
    return std::unexpected(Wrap("failed to parse auth response", depth.error()));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // reports.
  json answer = json::parse(payload, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Failf("failed to parse auth response: {}", answer.is_discarded() ? "invalid JSON" : "not a JSON object");
  }
  if (auto it = answer.find("auth"); it != answer.end() && it->is_string() && it->get<std::string>() == "ok") {
    return {};
  }
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) {
    return Failf("auth rejected: {}", it->get<std::string>());
  }
  return Failf("unexpected auth response: {}", answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::shared_ptr<Client> Client::NewClient(std::string url, std::string_view node_name, std::string_view account_id,
                                          std::string hub_id, std::string username, std::string auth_token) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client());
  c->url_ = std::move(url);
  c->node_id_ = fmt::format("{}.{}", node_name, account_id);
  std::transform(c->node_id_.begin(), c->node_id_.end(), c->node_id_.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  c->hub_id_ = std::move(hub_id);
  c->username_ = std::move(username);
  c->auth_token_ = std::move(auth_token);
  return c;
}

Client::~Client() {
  (void)Close();
  for (std::thread* t : {&reader_, &handler_, &writer_}) {
    if (!t->joinable()) continue;
    // Each thread holds a shared_ptr to the client, so the last reference may be dropped on one of
    // them. A thread cannot join itself, so in that case it is detached.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void Client::Debug(const std::string& text) const {
  if (Log) Log(LogLevel::Debug, text);
}

void Client::Warn(const std::string& text) const {
  if (Log) Log(LogLevel::Warning, text);
}

Status Client::Connect() {
  Debug(fmt::format("Connecting to {} as {}", RedactURL(url_), node_id_));
  {
    std::lock_guard lk(state_mu_);
    if (closed_) return Fail("client closed");
    // abort_conn_ is never cleared once set, so it also marks that a connection was already made.
    if (abort_conn_) return Fail("client already connected");
  }
  DialOptions options;
  options.user_agent = user_agent;
  options.handshake_timeout = timing.handshake_timeout;
  options.max_message_bytes = timing.max_message_bytes;
  auto dialled = WebSocket::Dial(url_, options);
  if (!dialled) return std::unexpected(Wrap("websocket dial failed", dialled.error()));
  std::shared_ptr<WebSocket> conn = std::move(*dialled);
  {
    std::lock_guard lk(state_mu_);
    // Dialling runs without the lock, so Close may have come meanwhile. It found no connection to
    // abort then, so the new one is closed here.
    if (closed_) {
      (void)conn->Close();
      return Fail("client closed");
    }
    abort_conn_ = conn;
  }
  {
    std::lock_guard lk(mu_);
    conn_ = conn;
    connected_at_ = Now();
  }
  if (auto s = Authenticate(); !s) {
    (void)Close();
    return std::unexpected(Wrap("authentication failed", s.error()));
  }
  Debug("Connected and authenticated to signal channel");
  // Needs a client owned by a shared_ptr, which NewClient provides.
  auto self = shared_from_this();
  auto run = [self](void (Client::*loop)(), const char* name) {
    return std::thread([self, loop, name] {
      SetThreadName(name);
      (self.get()->*loop)();
      std::lock_guard lk(self->state_mu_);
      --self->running_;
      self->state_cv_.notify_all();
    });
  };
  {
    std::lock_guard lk(state_mu_);
    // Set before the threads start, since a loop that ends at once already counts this down.
    running_ = 3;
  }
  reader_ = run(&Client::ReadLoop, "signal-read");
  handler_ = run(&Client::HandleLoop, "signal-handle");
  writer_ = run(&Client::WriteLoop, "signal-write");
  return {};
}

Status Client::Authenticate() {
  json payload = {{"auth", true}, {"username", username_}, {"authToken", auth_token_}};
  // The replace handler keeps dump from throwing when the user name or token is not valid UTF-8.
  Message m{.Type = "", .From = node_id_, .To = hub_id_, .Payload = payload.dump(-1, ' ', false, json::error_handler_t::replace)};
  auto text = EncodeMessage(m);
  if (!text) return std::unexpected(Wrap("failed to marshal auth payload", text.error()));
  std::shared_ptr<WebSocket> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    if (!conn) return Fail("client closed");
    if (auto s = conn->Write(*text, timing.write_timeout); !s) {
      return std::unexpected(Wrap("failed to send auth message", s.error()));
    }
  }
  // The reply is read through the local copy without mu_, so IsConnected and Close need not wait
  // for the hub's answer.
  auto reply = conn->Read(timing.auth_timeout);
  if (!reply) return std::unexpected(Wrap("failed to read auth response", reply.error()));
  auto msg = DecodeMessage(*reply);
  if (!msg) return std::unexpected(Wrap("failed to read auth response", msg.error()));
  return CheckAuthResponse(msg->Payload);
}

void Client::ReadLoop() {
  std::shared_ptr<WebSocket> conn;
  {
    std::lock_guard lk(state_mu_);
    // The local pointer keeps the socket object alive after Close has reset conn_.
    conn = abort_conn_;
  }
  while (conn) {
    auto text = conn->Read(Duration::zero());
    if (!text) {
      // A read that fails because this side closed is expected and is not logged.
      if (Done()) break;
      int code = conn->RemoteCloseCode();
      // 1000 is the normal closure code and 1001 means the peer is going away.
      if (code == 1000 || code == 1001) {
        Debug("WebSocket closed normally");
      } else if (IsNetworkError(text.error())) {
        Debug(fmt::format("read failed (internet down): {}", text.error().text()));
      } else {
        Warn(fmt::format("Read error: {}", text.error().text()));
      }
      break;
    }
    auto msg = DecodeMessage(*text);
    if (!msg) {
      // Frames from peers arrive as they were sent: a bad one is dropped
      // and the connection stays.
      Debug(fmt::format("dropped a frame: {}", msg.error().text()));
      continue;
    }
    Debug(fmt::format("Received: type={} from={} to={}", msg->Type, msg->From, msg->To));
    std::lock_guard lk(state_mu_);
    if (closed_) break;
    // When the queue is full the newest message is lost and those already waiting keep their
    // order.
    if (handle_queue_.size() >= kHandlerQueueSize) {
      Warn("handler queue full, message dropped");
      continue;
    }
    handle_queue_.push_back(std::move(*msg));
    state_cv_.notify_all();
  }
  (void)Close();
}

void Client::HandleLoop() {
  for (;;) {
    Message m;
    {
      std::unique_lock lk(state_mu_);
      state_cv_.wait(lk, [&] { return closed_ || !handle_queue_.empty(); });
      // Checked before the queue, so messages still waiting at close are not handled.
      if (closed_) return;
      m = std::move(handle_queue_.front());
      handle_queue_.pop_front();
    }
    if (!OnMessage) continue;
    try {
      // Called without state_mu_, so a handler may itself call Send or Close.
      OnMessage(m);
    } catch (const std::exception& e) {
      Warn(fmt::format("handler failed: {}", e.what()));
    }
  }
}

void Client::WriteLoop() {
  using steady = std::chrono::steady_clock;
  std::shared_ptr<WebSocket> watched;
  {
    std::lock_guard lk(state_mu_);
    watched = abort_conn_;
  }
  const bool bounded = watched && timing.silence_limit > Duration::zero();
  const auto limit = std::chrono::duration_cast<steady::duration>(timing.silence_limit);
  auto next_ping = steady::now() + timing.ping_interval;
  for (;;) {
    std::optional<Message> msg;
    {
      auto wake = next_ping;
      // Wakes for the earlier of the next ping and the silence limit. With the defaults, if the
      // last frame came at 0 s and a ping went out at 30 s, the next wake is at 40 s.
      if (bounded) wake = std::min(wake, watched->LastReceived() + limit);
      std::unique_lock lk(state_mu_);
      state_cv_.wait_until(lk, wake, [&] { return closed_ || !send_queue_.empty(); });
      if (closed_) return;
    }
    if (bounded) {
      auto silent = steady::now() - watched->LastReceived();
      // Measured afresh, because a frame may have arrived during the wait. It comes before
      // sending, so a steady flow of outgoing messages cannot put off the check.
      if (silent >= limit) {
        if (!Done()) {
          Warn(fmt::format("Nothing from the hub for {} ms (no pong), connection lost",
                           std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
        }
        (void)Close();
        return;
      }
    }
    {
      std::unique_lock lk(state_mu_);
      // The lock was released after the wait, so the flag is read again.
      if (closed_) return;
      if (!send_queue_.empty()) {
        msg = std::move(send_queue_.front());
        send_queue_.pop_front();
      }
    }
    if (msg) {
      auto text = EncodeMessage(*msg);
      Status written = text ? Status{} : Status(std::unexpected(text.error()));
      if (text) {
        std::lock_guard lk(mu_);
        // Close sets closed_ before it resets conn_, so the next pass returns.
        if (!conn_) continue;  // taken while closing: dropped
        written = conn_->Write(*text, timing.write_timeout);
      }
      if (!written) {
        if (!Done()) Warn(fmt::format("Write error: {}", written.error().text()));
        (void)Close();
        return;
      }
      // One message is sent per pass, and a ping goes out only once the queue is empty.
      continue;
    }
    if (steady::now() < next_ping) continue;
    next_ping = steady::now() + timing.ping_interval;
    Status pinged;
    {
      std::lock_guard lk(mu_);
      if (!conn_) continue;
      pinged = conn_->Ping(timing.write_timeout);
      if (pinged) ++pings_sent_;
    }
    if (!pinged) {
      if (!Done()) Warn(fmt::format("Ping error: {}", pinged.error().text()));
      (void)Close();
      return;
    }
  }
}

Status Client::Send(std::string type, std::string from, std::string to, std::string payload) {
  // An empty text is not valid JSON, so it is sent as null.
  if (payload.empty()) payload = "null";
  if (auto depth = jsondepth::CheckJSON(payload); !depth) return std::unexpected(Wrap("invalid payload", depth.error()));
  // Validated before the lock is taken, so a large payload does not hold up the threads.
  if (!json::accept(payload)) return Fail("invalid payload: not valid JSON");
  std::lock_guard lk(state_mu_);
  if (closed_) return Fail("client closed");
  // Messages may be queued before Connect; they wait here, since the writer starts only after
  // authentication.
  if (send_queue_.size() >= kSendQueueSize) return Fail("send buffer full");
  send_queue_.push_back(Message{std::move(type), from.empty() ? node_id_ : std::move(from), std::move(to),
                                std::move(payload)});
  state_cv_.notify_all();
  return {};
}

Status Client::Close() {
  std::shared_ptr<WebSocket> abort;
  {
    std::lock_guard lk(state_mu_);
    // The flag is set before the socket is closed, so the loops see their read or write errors as
    // a wanted end.
    closed_ = true;
    send_queue_.clear();
    handle_queue_.clear();
    abort = abort_conn_;
    state_cv_.notify_all();
  }
  // Ends a write in progress at once, so mu_ comes free.
  Status result;
  if (abort) result = abort->Close();
  std::lock_guard lk(mu_);
  // Only the call that finds conn_ still set returns the socket's close result.
  if (!conn_) return {};
  conn_.reset();
  connected_at_ = Time();
  return result;
}

bool Client::IsConnected() const {
  std::lock_guard lk(mu_);
  // conn_ is set before authentication, so this is already true while the hub's answer is awaited.
  return conn_ != nullptr;
}

Time Client::ConnectedSince() const {
  std::lock_guard lk(mu_);
  return conn_ ? connected_at_ : Time();
}

bool Client::Done() const {
  std::lock_guard lk(state_mu_);
  return closed_;
}

void Client::WaitStopped() const {
  std::unique_lock lk(state_mu_);
  // The count is 0 until Connect starts the threads, so without them this returns at once.
  state_cv_.wait(lk, [&] { return running_ == 0; });
}

bool Client::WaitDone(Duration timeout) const {
  std::unique_lock lk(state_mu_);
  // Returns the flag's value at the end of the wait, so a close just at the timeout still gives
  // true.
  return state_cv_.wait_for(lk, timeout, [&] { return closed_; });
}

bool Client::WaitDone(std::stop_token st) const {
  std::unique_lock lk(state_mu_);
  // This overload taking a stop token exists only in std::condition_variable_any, hence the type
  // of state_cv_.
  return state_cv_.wait(lk, st, [&] { return closed_; });
}

}  // namespace palvenor::signal
