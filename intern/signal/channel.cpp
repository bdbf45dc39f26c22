/*
 * Keeps one authenticated connection to the signal hub and sends requests over it. Either the
 * reconnect thread or a synchronous call dials; connect_mu_ keeps the two from dialling at once,
 * and the winner publishes its client in active_ under client_mu_. Senders take a shared_ptr copy
 * of that client, so a reconnection cannot free it during a send. Answers to ping and hub_connect
 * come back through slots that are installed before the request goes out. Follow-up work runs on a
 * small bounded pool.
 */
#include <algorithm>
#include <cctype>
#include <condition_variable>

#include <fmt/format.h>

#include "intern/common/clock.h"
#include "intern/common/random.h"
#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/signal/signal.h"
#include "intern/common/thread_name.h"

namespace palvenor::signal {

using nlohmann::json;

namespace {

}  // namespace

Channel::Channel(ChannelDeps deps, ChannelTiming timing) : deps_(deps), timing_(std::move(timing)) {}

Channel::~Channel() { Stop(); }

// The order matters: the reconnect thread ends first so that it cannot install a new client, then
// the client so that no more messages arrive, then the tasks.
void Channel::Stop() {
  if (reconnect_.joinable()) {
    reconnect_.request_stop();
    reconnect_.join();
  }
  std::shared_ptr<Client> c;
  {
    std::unique_lock lk(client_mu_);
    // Moved out under the lock but closed outside it: a handler still running may call Active(),
    // which needs client_mu_, while WaitStopped() waits for that handler.
    c = std::move(active_);
  }
  if (c) {
    (void)c->Close();
    c->WaitStopped();
  }
  std::unique_ptr<WorkerPool> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    // Makes Spawn() refuse new work while the pool is joined without tasks_mu_. Joining under the
    // lock would deadlock with a running task that calls Spawn().
    stopping_ = true;
    tasks.swap(tasks_);
  }
  tasks.reset();  // drops queued tasks, requests stop of running ones and joins them
  std::lock_guard lk(tasks_mu_);
  stopping_ = false;
}

// The pool is created on first use. When kChannelWorkers tasks run and kChannelQueue wait, a
// further task is dropped, and the log limiter decides whether a line is written.
void Channel::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(tasks_mu_);
  if (stopping_) return;
  if (!tasks_) tasks_ = std::make_unique<WorkerPool>(kChannelWorkers, kChannelQueue);
  if (!tasks_->TrySubmit(WorkerPool::Task(std::move(fn)))) {
    if (uint64_t n = dropped_tasks_log_.Take(Now().UnixNanos())) {
      logging::Debugf(kArea, "signal task dropped: {} running and {} waiting ({} dropped)", kChannelWorkers,
                      kChannelQueue, n);
    }
  }
}

// The predicate is constantly false, so spurious wake-ups do not end the wait; only the time-out
// or a stop request does. Returns false when stopped.
bool Channel::Sleep(std::stop_token st, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

std::shared_ptr<const models::Config> Channel::ConfigSnapshot() const {
  return deps_.config ? deps_.config->Snapshot() : std::make_shared<const models::Config>();
}

std::shared_ptr<Client> Channel::Active() const {
  std::shared_lock lk(client_mu_);
  return active_;
}

bool Channel::IsConnected() const {
  std::shared_lock lk(client_mu_);
  return active_ && active_->IsConnected();
}

Time Channel::ConnectedSince() const {
  std::shared_lock lk(client_mu_);
  return active_ ? active_->ConnectedSince() : Time();
}

std::string Channel::NodeID() const {
  auto c = Active();
  return c ? c->node_id() : std::string();
}

// While connected, the id the client was created with wins over a configuration changed since.
std::string Channel::HubID() const {
  if (auto c = Active()) return c->hub_id();
  return ConfigSnapshot()->SignalHub;
}

// An empty sender counts as the hub, and case is ignored: "HUB.ACME" matches "hub.acme".
bool Channel::FromHub(const Message& m) const {
  return m.From.empty() || Lower(m.From) == Lower(HubID());
}

std::shared_ptr<Client> Channel::MakeClient(const models::Config& cfg, const std::string& url) {
  auto c = Client::NewClient(url, cfg.NodeName, cfg.AccountID, cfg.SignalHub, cfg.Username, cfg.AuthToken);
  c->timing = timing_.client;
  c->user_agent = fmt::format("Palvenor-Client/{}", paths::Version());
  // The client's lines quote what the hub sent (from, to, error texts):
  // escaped.
  c->Log = [](Client::LogLevel level, const std::string& text) {
    if (level == Client::LogLevel::Debug) {
      logging::Debug(kArea, EscapeLogText(text));
    } else {
      logging::Warnf(kArea, "{}", EscapeLogText(text));
    }
  };
  // The callback holds a bare this, so the client must be stopped before the channel goes away;
  // Stop() sees to that.
  c->OnMessage = [this](const Message& m) { HandleMessage(m); };
  if (url.starts_with("ws://")) {
    // The flag is static, so the warning appears once per process, not once per channel or
    // reconnection.
    static std::once_flag warned;
    std::call_once(warned, [] {
      logging::Warnf(kArea, "the hub is reached over plain ws://: the account token travels unencrypted");
    });
  }
  return c;
}

void Channel::StartSignalClient() {
  // start_once_ is never reset: further calls do nothing, even after Stop().
  std::call_once(start_once_, [this] { reconnect_ = std::jthread([this](std::stop_token st) {
      SetThreadName("signal-connect");
      RunSignalClient(st);
    }); });
}

// Each round either watches the active client until it closes or tries to dial one. Incomplete
// settings are polled again after 30 or 60 seconds and do not count as attempts.
void Channel::RunSignalClient(std::stop_token st) {
  int attempt = 0;
  bool reconnected = false;
  auto watch = [&](const std::shared_ptr<Client>& c) {
    // Sleeps until the connection closes or the channel stops: no wake-up
    // while the hub connection is up and quiet.
    (void)c->WaitDone(st);
    if (!c->Done()) return;  // stopping: Stop() closes it
    {
      std::unique_lock lk(client_mu_);
      // ConnectOnce() may have put a newer client here meanwhile; only the one watched is cleared.
      if (active_ == c) active_.reset();
    }
    c->WaitStopped();
  };
  while (!st.stop_requested()) {
    // Finds a client that ConnectOnce() installed, which this loop then looks after as its own.
    if (auto c = Active()) {
      watch(c);
      if (st.stop_requested()) break;
      logging::Debug(kArea, "Disconnected, will reconnect...");
      ++attempt;
      if (!Sleep(st, JitteredBackoff(attempt))) break;
      reconnected = true;
      continue;
    }
    const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
    const models::Config& cfg = *snap;
    if (cfg.SignalHub.empty()) {
      Sleep(st, std::chrono::seconds(60));
      continue;
    }
    if (cfg.AuthToken.empty()) {
      logging::Debug(kArea, "Not authenticated, waiting...");
      Sleep(st, std::chrono::seconds(30));
      continue;
    }
    if (cfg.NodeName.empty() || cfg.AccountID.empty()) {
      logging::Debug(kArea, "NodeName or AccountID not configured, waiting...");
      Sleep(st, std::chrono::seconds(30));
      continue;
    }
    auto url = DeriveURL(cfg.ConfigServer);
    if (!url) {
      logging::Warnf(kArea, "Failed to derive signal URL: {}", url.error().text());
      Sleep(st, std::chrono::seconds(30));
      continue;
    }
    std::unique_lock connect_lock(connect_mu_);
    // ConnectOnce() may have connected while this thread waited for connect_mu_; the next round
    // then watches that client.
    if (IsConnected()) continue;
    auto client = MakeClient(cfg, *url);
    if (auto s = client->Connect(); !s) {
      connect_lock.unlock();
      if (IsNetworkError(s.error())) {
        logging::Debugf(kArea, "connect failed (hub unreachable): {}", s.error().text());
      } else {
        logging::Warnf(kArea, "Connection failed: {}", s.error().text());
      }
      ++attempt;
      Duration delay = JitteredBackoff(attempt);
      logging::Debugf(kArea, "Reconnecting in {} (attempt {})", FormatDuration(delay), attempt);
      Sleep(st, delay);
      continue;
    }
    {
      std::unique_lock lk(client_mu_);
      active_ = client;
    }
    connect_lock.unlock();
    // Skipped for the first connection; only one that follows a loss asks for a sync.
    if (reconnected) SyncOnReconnect();
    watch(client);
    if (st.stop_requested()) break;
    logging::Debug(kArea, "Disconnected, will reconnect...");
    if (!Sleep(st, JitteredBackoff(1))) break;
    // The connection had succeeded, so the back-off restarts: the pause just taken was attempt 1,
    // and a failed dial next counts as 2.
    attempt = 1;
    reconnected = true;
  }
}

void Channel::SyncOnReconnect() {
  auto hook = hooks_.SyncHook;
  if (!hook) return;
  {
    std::lock_guard lk(sync_mu_);
    Time now = Now();
    if (!last_reconnect_sync_.IsZero() && now.Sub(last_reconnect_sync_) < timing_.sync_gap) return;
    // Stamped before the random delay, so sync_gap runs from the accepted reconnection and not
    // from the hook's run. A reconnection inside the gap leaves the stamp unchanged.
    last_reconnect_sync_ = now;
  }
  auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.sync_delay_max).count();
  auto delay = std::chrono::milliseconds(max_ms > 0 ? static_cast<int64_t>(GetRandom().Intn(max_ms + 1)) : 0);
  logging::Infof(kArea, "reconnected, syncing in {}", FormatDuration(delay));
  Spawn([this, hook, delay](std::stop_token st) {
    if (Sleep(st, delay)) hook();
  });
}

// Dials on the caller's thread, once and without back-off. Returns true at once if a connection is
// up, false if a setting is missing or the dial fails.
bool Channel::ConnectOnce() {
  std::lock_guard connect_lock(connect_mu_);
  if (IsConnected()) return true;
  const std::shared_ptr<const models::Config> snap = ConfigSnapshot();
  const models::Config& cfg = *snap;
  if (cfg.SignalHub.empty() || cfg.AuthToken.empty() || cfg.NodeName.empty() || cfg.AccountID.empty()) return false;
  auto url = DeriveURL(cfg.ConfigServer);
  if (!url) {
    logging::Warnf(kArea, "Failed to derive signal URL: {}", url.error().text());
    return false;
  }
  auto client = MakeClient(cfg, *url);
  if (auto s = client->Connect(); !s) {
    logging::Warnf(kArea, "Connection failed: {}", s.error().text());
    return false;
  }
  std::shared_ptr<Client> old;
  {
    std::unique_lock lk(client_mu_);
    // A client that is no longer connected may still sit here; it is closed and waited for after
    // the lock is released.
    old = std::exchange(active_, client);
  }
  if (old) {
    (void)old->Close();
    old->WaitStopped();
  }
  logging::Debug(kArea, "Connected synchronously");
  return true;
}

Status Channel::SendEchoViaDaemon(std::string_view destination, std::string_view data) {
  auto c = Active();
  if (!c) return Fail(kNotConnected);
  std::string to = destination == "hub" ? c->hub_id() : std::string(destination);
  json payload = {{"cmd", "echo"}, {"data", std::string(data)}};
  // The replace handler substitutes invalid UTF-8, where the default dump() would throw.
  return c->Send("", "", to, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Strict encoding, unlike the echo: text that is not valid UTF-8 makes dump() throw, which is
// returned as a failure, and nothing is sent.
Status Channel::SendMessageViaDaemon(std::string_view to, const json& object, std::string_view from) {
  auto c = Active();
  if (!c) return Fail(kNotConnected);
  std::string text;
  try {
    text = object.dump();
  } catch (const json::exception& e) {
    return Failf("cannot encode the message: {}", e.what());
  }
  return c->Send("", std::string(from), std::string(to), std::move(text));
}

Status Channel::SendRawViaDaemon(std::string_view to, std::string_view payload, std::string_view from) {
  auto c = Active();
  if (!c) return Fail(kNotConnected);
  return c->Send("", std::string(from), std::string(to), std::string(payload));
}

void Channel::BroadcastOnline() {
  auto c = Active();
  if (!c) {
    logging::Debug(kArea, "Online broadcast skipped (not connected)");
    return;
  }
  json payload = {{"event", "online"}, {"nodeID", c->node_id()}};
  (void)c->Send("", "", c->hub_id(), payload.dump());
  logging::Debug(kArea, "Online event sent to hub");
}

// Returns the peer count from the pong, or -1 when not connected or timed out.
int Channel::Ping(Duration timeout) {
  auto c = Active();
  if (!c) {
    logging::Debug(kArea, "Ping skipped (not connected)");
    return -1;
  }
  auto slot = std::make_shared<Slot<int64_t>>();
  {
    std::lock_guard lk(ping_mu_);
    // Installed before the ping is sent, so that a fast pong finds it.
    pong_ch_ = slot;
  }
  (void)c->Send("", "", c->hub_id(), R"({"cmd":"ping"})");
  if (auto count = slot->Wait(timeout)) {
    logging::Debugf(kArea, "Pong received: {} peers connected", *count);
    return static_cast<int>(*count);
  }
  logging::Debug(kArea, "Ping timeout");
  return -1;
}

Status Channel::SendHubConnect(std::string_view public_key, std::string_view guid, std::string_view hostname,
                               std::string_view account_id) {
  auto c = Active();
  if (!c) return Fail(kNotConnected);
  {
    std::lock_guard lk(hub_mu_);
    // A fresh slot and a cleared error for each request, set before sending, keep an earlier
    // answer from satisfying the next wait.
    hub_ready_ch_ = std::make_shared<Slot<HubReadyResponse>>();
    hub_err_.reset();
  }
  json payload = {{"secureIP", ""},
                  {"publicKey", std::string(public_key)},
                  {"guid", std::string(guid)},
                  {"hostname", std::string(hostname)},
                  {"accountID", std::string(account_id)}};
  // The sender id is lower-cased: "Alpha" and "Acme" give "alpha.acme".
  std::string from = Lower(fmt::format("{}.{}", hostname, account_id));
  logging::Debugf(kArea, "Sending hub_connect for {}", from);
  return c->Send("hub_connect", from, c->hub_id(), payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<HubReadyResponse> Channel::WaitForHubReady(Duration timeout) {
  std::shared_ptr<Slot<HubReadyResponse>> slot;
  {
    std::lock_guard lk(hub_mu_);
    slot = hub_ready_ch_;
  }
  if (!slot) return Fail("SendHubConnect not called");
  // Waits on its own reference without hub_mu_, so other users of the lock are not held up for the
  // whole time-out.
  auto r = slot->Wait(timeout);
  if (!r) return Fail(kHubReadyTimeout);
  std::lock_guard lk(hub_mu_);
  // A hub error also ends the wait, so it must be checked before the slot's value is returned.
  if (hub_err_) return std::unexpected(*hub_err_);
  return *r;
}

}  // namespace palvenor::signal
