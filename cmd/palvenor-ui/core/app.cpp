/*
 * Keeps a cached copy of the daemon's state for the pages and relays the daemon's events to them.
 * A pull asks the daemon, checks the whole reply, replaces the cache under one lock and then tells
 * the tray and the page; the getters answer from that cache without a call. Background work runs
 * in tasks the object owns and joins. One lock guards the cache and window flags, others the pull
 * counters and the task list, and the code here releases them before it calls the daemon, the
 * window or a callback.
 */
#include "cmd/palvenor-ui/core/app.h"

#include <fmt/format.h>

#include "cmd/palvenor-ui/core/log_buffer.h"
#include "cmd/palvenor-ui/webview/bridge.h"
#include "intern/client/client.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::uicore {

using Json = nlohmann::ordered_json;

void Signal::Close() {
  {
    // The flag changes under the mutex so that a waiter between its test and its sleep cannot miss
    // the wake-up. Nothing reopens a signal, so a new round of waiting needs a new object.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate makes an already closed signal return true at once and a spurious wake-up go
  // back to waiting. Running out of time returns false.
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

void BlankSecrets(models::Config& cfg) { cfg.Wireguard.PrivateKey.clear(); }

stores::AppState App::EmptyAppState() {
  stores::AppState s;
  s.Internet = s.Service = s.Agent = s.Tunnel = s.Sync = s.Platform = "";
  return s;
}

App::App(AppOptions options) : options_(std::move(options)) {
  rpc_ = options_.rpc;
  // The time of the last good pull starts as the object's creation, made
  // when the program starts, so a pull in its first 100 ms is skipped too.
  last_pull_ = options_.now();
}

App::~App() {
  // The signals close before the join, since the event loop would otherwise keep polling and the
  // join would not return. A long poll already in flight is still waited for.
  done_.Close();
  StopEventPolling();
  JoinTasks();
}

void App::JoinTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The list is taken out under the lock and joined outside it, so a running task that calls
    // Spawn does not block on a lock held by the thread waiting for it.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.thread.request_stop();
    if (t.thread.joinable()) t.thread.join();
  }
}

void App::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasks_mu_);
  // Tasks that have finished are joined as new ones start, so a long run
  // keeps only the running ones.
  std::erase_if(tasks_, [](Task& t) {
    // The flag is set as the task's last step, so this join is brief even though the lock is held.
    // Task and list entry share the flag's ownership, which keeps it valid when the vector moves
    // its entries.
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({finished, std::jthread([fn = std::move(fn), finished](std::stop_token stop) {
                      fn(stop);
                      finished->store(true);
                    })});
}

rpcclient::CallResult App::CallAgent(const std::string& method, const rpc::Map& args) {
  return CallAgentWithTimeout(method, args, options_.call_timeout);
}

rpcclient::CallResult App::CallAgentWithTimeout(const std::string& method, const rpc::Map& args,
                                                      Duration timeout) {
  // Without a client of its own the object looks up the process-wide one on each call. The prefix
  // is added here, so callers pass "Version" and "Daemon.Version" is called.
  auto& rpc = rpc_ ? *rpc_ : client::RPC();
  return rpc.ElevateCallAgentWithTimeout("Daemon." + method, args, timeout);
}

// ---- window ----

void App::SetContext(WindowContext* ctx) {
  std::unique_lock lock(mu_);
  ctx_ = ctx;
}

WindowContext* App::Context() const {
  std::shared_lock lock(mu_);
  // The caller gets a plain pointer and uses it after the lock is gone, so the window context must
  // outlive such uses.
  return ctx_;
}

void App::SetTrayItems(std::function<void(bool)> fn) {
  std::unique_lock lock(mu_);
  tray_items_ = std::move(fn);
}

void App::ShowWindow(bool show) {
  WindowContext* ctx = nullptr;
  std::function<void(bool)> tray_items;
  {
    std::unique_lock lock(mu_);
    // Without a window nothing changes, not even the visible flag, so the flag cannot say shown
    // before there is a window to show.
    if (ctx_ == nullptr) return;
    ctx = ctx_;
    window_visible_ = show;
    // Callback and context are copied out and called after the lock ends. Either may come back
    // into this object, for example to IsWindowVisible, and the mutex is not recursive.
    tray_items = tray_items_;
  }
  if (tray_items) tray_items(show);
  if (show) {
    ctx->Show();
    logging::Debugf("ui", "Window shown");
  } else {
    ctx->Hide();
    logging::Debugf("ui", "Window hidden");
  }
}

void App::ToggleWindow() { ShowWindow(!IsWindowVisible()); }

bool App::IsWindowVisible() const {
  std::shared_lock lock(mu_);
  return window_visible_;
}

void App::Quit() {
  logging::Infof("ui", "App.Quit() called - initiating shutdown");
  WindowContext* ctx = nullptr;
  {
    std::unique_lock lock(mu_);
    // Set before the window is told to quit, because BeforeClose reads it: with the flag still
    // false a visible window would be hidden and the close refused.
    quit_requested_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->Quit();
}

bool App::QuitRequested() const {
  std::shared_lock lock(mu_);
  return quit_requested_;
}

bool App::BeforeClose() {
  if (QuitRequested()) {
    logging::Debugf("ui", "Explicit quit requested - allowing termination");
    return true;
  }
  // Closing a visible window only hides it and refuses the close. A close that comes while it is
  // hidden is allowed.
  if (IsWindowVisible()) {
    logging::Debugf("ui", "X button clicked - hiding window to tray");
    ShowWindow(false);
    return false;
  }
  logging::Debugf("ui", "App quit requested - allowing termination");
  return true;
}

void App::Emit(std::string_view name, const Json& payload) {
  // An event raised while there is no window is dropped, not queued.
  if (auto* ctx = Context()) ctx->Emit(name, payload);
}

// ---- agent-state cache ----

void App::FailedPull(const std::string& message) {
  int count = 0;
  {
    std::lock_guard lock(pull_mu_);
    count = ++failed_pulls_;
  }
  // Logs failures 1, 21, 41 and so on in an unbroken row, so a daemon that stays away does not
  // fill the log. A good pull resets the count, and the next failure is logged again.
  if (count % 20 == 1) logging::Debugf("daemon", "{}", message);
  {
    std::unique_lock lock(mu_);
    // Only the agent text changes. Login flag, token, peers and configuration stay as the last
    // good pull left them, so pages keep showing known data while the daemon is away.
    appstate_.Agent = "Stopped";
  }
  if (options_.tray_status) options_.tray_status("Stopped");
  Emit("dataUpdated", nullptr);
}

void App::PullAgentState() {
  if (Context() == nullptr) return;
  {
    std::lock_guard lock(pull_mu_);
    // Only a good pull moves this time. A pull 60 ms after one is skipped silently, one at exactly
    // 100 ms runs, and a failure does not hold back the next attempt.
    if (options_.now() - last_pull_ < std::chrono::milliseconds(100)) return;
  }

  auto res = CallAgent("GetAgentState");
  if (!res.ok()) {
    FailedPull(res.timed_out() ? "Daemon not responding - RPC timeout"
                               : "Daemon not available - waiting for connection...");
    return;
  }
  const rpc::Map& reply = res.reply;
  auto missing = [](std::string_view key) { return fmt::format("Invalid daemon response - {} field missing", key); };

  // Every required field is checked before the cache is touched, so a reply without "Peers", say,
  // counts as a failed pull and leaves no half-updated state. The pointers taken here point into
  // the reply and are valid only while res lives.
  const rpc::Value* v = rpc::Find(reply, "Authenticated");
  auto auth = v ? v->AsBool() : std::nullopt;
  if (!auth) return FailedPull(missing("Authenticated"));
  v = rpc::Find(reply, "AuthToken");
  const std::string* token = v ? v->AsString() : nullptr;
  if (!token) return FailedPull(missing("AuthToken"));
  v = rpc::Find(reply, "AppState");
  const auto* appstate = v ? v->As<stores::AppState>() : nullptr;
  if (!appstate) return FailedPull(missing("AppState"));
  v = rpc::Find(reply, "Peers");
  const auto* peers = v ? v->As<std::vector<models::Peer>>() : nullptr;
  if (!peers) return FailedPull(missing("Peers"));
  v = rpc::Find(reply, "WgPeers");
  const auto* wgpeers = v ? v->As<rpctypes::DevicePeerMap>() : nullptr;
  if (!wgpeers) return FailedPull(missing("WgPeers"));
  v = rpc::Find(reply, "Config");
  const auto* cfg = v ? v->As<models::Config>() : nullptr;
  if (!cfg) return FailedPull(missing("Config"));
  v = rpc::Find(reply, "PeersStatus");
  // The one optional field: when it is absent the cached peer states are emptied and the pull
  // still succeeds.
  const auto* status = v ? v->As<stores::PeerStateMap>() : nullptr;

  // The key is blanked in a local copy before the cache lock is taken, so no reader can see a
  // configuration that still holds it.
  models::Config config = *cfg;
  BlankSecrets(config);

  // Must be read before the cache is overwritten; afterwards the comparison below would find no
  // change and the page would miss a login or logout.
  const bool previous = IsAuthenticated();
  {
    // One exclusive lock covers all the fields, so GetAgentState copies values from a single reply
    // and not a mix of two.
    std::unique_lock lock(mu_);
    authenticated_ = *auth;
    auth_token_ = *token;
    appstate_ = *appstate;
    peers_ = *peers;
    wgpeers_ = *wgpeers;
    peers_status_ = status ? *status : stores::PeerStateMap{};
    config_ = std::move(config);
  }

  if (options_.sync_config_manager) {
    auto& manager = config::GetConfigManagerClient();
    std::unique_lock lock(manager.Mutex());
    auto& rec = manager.Instance();
    // The shared record is written only when it differs. Its mutex is taken after the cache lock
    // has ended, so the two are not held together here.
    if (rec.Authenticated != *auth || rec.AuthToken != *token) {
      rec.Authenticated = *auth;
      rec.AuthToken = *token;
    }
  }

  if (*auth != previous) {
    logging::Debugf("ui", "Authentication state changed: {} -> {}", previous, *auth);
    Emit("authStateChanged", *auth);
  }
  {
    std::lock_guard lock(pull_mu_);
    failed_pulls_ = 0;
    // Taken after the reply was handled, so the 100 ms count from the end of the pull and not from
    // the sending of the call.
    last_pull_ = options_.now();
  }
  if (options_.tray_status) options_.tray_status(appstate->Agent);
  Emit("dataUpdated", nullptr);
}

void App::PollAgentState() {
  logging::Debugf("ui", "Starting PollAgentState()...");
  // The first pull runs at once. The interval then counts from the end of each pull, so a slow
  // daemon stretches the rhythm instead of piling up calls, and closing Done ends the wait early.
  PullAgentState();
  while (!done_.WaitFor(options_.poll_interval)) PullAgentState();
  logging::Debugf("ui", "Stopping PollAgentState()...");
}

bool App::CheckAuthentication() {
  // The pull may be skipped or fail, and the answer is then the flag already in the cache.
  PullAgentState();
  return IsAuthenticated();
}

rpctypes::AgentState App::GetAgentState() const {
  std::shared_lock lock(mu_);
  rpctypes::AgentState s;
  s.Authenticated = authenticated_;
  s.AuthToken = auth_token_;
  s.AppState = appstate_;
  s.Peers = peers_;
  s.WgPeers = wgpeers_;
  s.PeersStatus = peers_status_;
  s.Config = config_;
  // The server list is optional in the configuration; when it is unset the answer keeps its
  // default value.
  if (config_.Wireguard.Servers) s.Servers = *config_.Wireguard.Servers;
  return s;
}

bool App::IsAuthenticated() const {
  std::shared_lock lock(mu_);
  return authenticated_;
}

std::string App::GetAuthToken() const {
  std::shared_lock lock(mu_);
  return auth_token_;
}

void App::SetAuthentication(bool flag, std::string token) {
  std::unique_lock lock(mu_);
  authenticated_ = flag;
  auth_token_ = std::move(token);
}

models::Config App::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::string App::ConfigJson() const {
  try {
    // An encoding error is printed and answered with an empty object, so the exception does not
    // reach the page call.
    return models::EncodeConfigCompact(GetConfig());
  } catch (const std::exception& e) {
    fmt::print("Config(): {}\n", e.what());
    return "{}";
  }
}

stores::PeerStateMap App::GetCachedPeerStates() const {
  std::shared_lock lock(mu_);
  return peers_status_;
}

Time App::GetPeerLastContact(const std::string& public_key) const {
  std::shared_lock lock(mu_);
  auto it = wgpeers_.find(public_key);
  // A peer that is not in the cache gives a default Time, not an error.
  return it == wgpeers_.end() ? Time() : it->second.LastHandshakeTime;
}

// "Version" is the cheapest read the daemon serves to every caller.
bool App::IsAgentAlive() { return CallAgent("Version").ok(); }

int App::FailedPulls() const {
  std::lock_guard lock(pull_mu_);
  return failed_pulls_;
}

// ---- daemon events ----

void App::OnVisibilityChange(bool visible) {
  if (!visible) {
    StopEventPolling();
    return;
  }
  StartEventPolling();
  // The pull runs as a task so that the page's call returns without waiting for the daemon.
  Spawn([this](std::stop_token) { PullAgentState(); });
}

void App::StartEventPolling() {
  {
    std::unique_lock lock(mu_);
    // A second start while polling is on does nothing. A fresh signal is made for each start
    // because the one closed by the last stop stays closed.
    if (event_polling_) return;
    event_polling_ = true;
    event_poll_stop_ = std::make_shared<Signal>();
  }
  logging::Debugf("ui", "Starting daemon event polling");
  Spawn([this](std::stop_token stop) { EventPollLoop(stop); });
}

void App::StopEventPolling() {
  {
    std::unique_lock lock(mu_);
    if (!event_polling_) return;
    event_polling_ = false;
    // Wakes the loop if it is pausing after an error. This does not wait for the loop to end, and
    // a call in flight may last until its own time-out.
    if (event_poll_stop_) event_poll_stop_->Close();
  }
  logging::Debugf("ui", "Stopped daemon event polling");
}

bool App::EventPolling() const {
  std::shared_lock lock(mu_);
  return event_polling_;
}

void App::EventPollLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Signal> poll_stop;
    {
      std::shared_lock lock(mu_);
      poll_stop = event_poll_stop_;
    }
    if (stop.stop_requested() || done_.Closed() || !poll_stop || poll_stop->Closed()) return;

    auto res = CallAgentWithTimeout("WaitForEvent", {}, options_.event_timeout);
    if (!res.ok()) {
      logging::Tracef("ui", "Event poll error: {}", res.text());
      // The pause ends early when polling stops or the program ends.
      const auto step = std::chrono::milliseconds(50);
      // The default 5000 ms pause is up to 100 waits of 50 ms. Closing the poll signal ends a wait
      // at once; Done and the stop token are noticed after the current step.
      for (auto waited = std::chrono::milliseconds(0); waited < options_.event_error_pause; waited += step) {
        if (poll_stop->WaitFor(step) || done_.Closed() || stop.stop_requested()) return;
      }
      continue;
    }
    const rpc::Value* type = rpc::Find(res.reply, "Type");
    const std::string* text = type ? type->AsString() : nullptr;
    // "timeout" is a normal answer, so the next call follows without the error pause. A reply
    // without a usable "Type" is dropped in the same way.
    if (text == nullptr || text->empty() || *text == "timeout") continue;
    logging::Debugf("ui", "Received daemon event: {}", *text);
    Emit("daemon:" + *text, nullptr);
  }
}

// ---- App RPC ----

void App::ConfigChanged() {
  // Blocks the calling thread for the whole wait, 1 s by default, before pulling. The 100 ms rule
  // still applies if another pull has just succeeded.
  std::this_thread::sleep_for(options_.config_changed_wait);
  PullAgentState();
}

// ---- daemon log view ----

void App::SetLogBuffer(LogBuffer* buffer) {
  std::unique_lock lock(mu_);
  logbuff_ = buffer;
}

std::vector<std::string> App::LoadLog() const {
  LogBuffer* buf = nullptr;
  {
    std::shared_lock lock(mu_);
    // A hidden window gets an empty list without the buffer being read.
    if (!window_visible_) return {};
    // The pointer is used after the lock is released, so setting another buffer does not end a
    // read in progress; the old one must stay alive until such calls return.
    buf = logbuff_;
  }
  return buf ? buf->GetData() : std::vector<std::string>{};
}

void App::ClearLogBuffer() {
  LogBuffer* buf = nullptr;
  {
    std::shared_lock lock(mu_);
    buf = logbuff_;
  }
  if (buf) buf->Clear();
}

std::string App::LogSource() const { return paths::GetPaths().LogFile; }

// ---- page methods ----

void App::BindAll(webview::Bridge& bridge) {
  using webview::BoundMethod;
  // Wraps an action without a result; the page receives JSON null.
  auto none = [](auto fn) {
    return BoundMethod{0, [fn](const Json&) -> Result<Json> {
                         fn();
                         return Json();
                       }};
  };
  auto value = [](auto fn) { return BoundMethod{0, [fn](const Json&) -> Result<Json> { return Json(fn()); }}; };
  auto flag_arg = [](const Json& args) -> Result<bool> {
    // Only a real boolean is accepted, so 1 or "true" gets an error text. The test comes first
    // because get<bool> throws on another type.
    if (!args[0].is_boolean()) return std::unexpected(Error("argument 1 must be a boolean"));
    return args[0].get<bool>();
  };

  bridge.Bind("ShowWindow", {1, [this, flag_arg](const Json& a) -> Result<Json> {
                               auto show = flag_arg(a);
                               if (!show) return std::unexpected(show.error());
                               ShowWindow(*show);
                               return Json();
                             }});
  bridge.Bind("ToggleWindow", none([this] { ToggleWindow(); }));
  bridge.Bind("IsWindowVisible", value([this] { return IsWindowVisible(); }));
  bridge.Bind("Quit", none([this] { Quit(); }));
  bridge.Bind("PullAgentState", none([this] { PullAgentState(); }));
  bridge.Bind("CheckAuthentication", value([this] { return CheckAuthentication(); }));
  bridge.Bind("GetAgentState", value([this] { return rpctypes::ToJson(GetAgentState()); }));
  bridge.Bind("IsAuthenticated", value([this] { return IsAuthenticated(); }));
  bridge.Bind("GetAuthToken", value([this] { return GetAuthToken(); }));
  // The number beside a handler has to cover the highest argument it reads, since handlers index
  // without testing the length: this one reads a[1] and is bound with 2.
  bridge.Bind("SetAuthentication", {2, [this](const Json& a) -> Result<Json> {
                                      if (!a[0].is_boolean() || !a[1].is_string())
                                        return std::unexpected(Error("arguments must be a boolean and a text"));
                                      SetAuthentication(a[0].get<bool>(), a[1].get<std::string>());
                                      return Json();
                                    }});
  bridge.Bind("GetConfig", value([this] { return jsonfields::ToJson(GetConfig()); }));
  bridge.Bind("Config", value([this] { return ConfigJson(); }));
  bridge.Bind("GetCachedPeerStates", value([this] {
                // Starts as an object so that an empty map reaches the page as {} and not as null.
                Json out = Json::object();
                for (const auto& [k, p] : GetCachedPeerStates()) out[k] = stores::ToJson(p);
                return out;
              }));
  bridge.Bind("GetPeerLastContact", {1, [this](const Json& a) -> Result<Json> {
                                       if (!a[0].is_string()) return std::unexpected(Error("argument 1 must be a text"));
                                       return Json(GetPeerLastContact(a[0].get<std::string>()).RFC3339());
                                     }});
  bridge.Bind("GetVersionInfo",
              value([] { return Json{{"Version", paths::Version()}, {"Build", paths::Build()}}; }));
  bridge.Bind("IsAgentAlive", value([this] { return IsAgentAlive(); }));
  bridge.Bind("OnVisibilityChange", {1, [this, flag_arg](const Json& a) -> Result<Json> {
                                       auto visible = flag_arg(a);
                                       if (!visible) return std::unexpected(visible.error());
                                       OnVisibilityChange(*visible);
                                       return Json();
                                     }});
  bridge.Bind("StartEventPolling", none([this] { StartEventPolling(); }));
  bridge.Bind("StopEventPolling", none([this] { StopEventPolling(); }));
  bridge.Bind("LogSource", value([this] { return LogSource(); }));
  bridge.Bind("LoadLog", value([this] { return LoadLog(); }));
  bridge.Bind("ClearLogBuffer", none([this] { ClearLogBuffer(); }));
  BindActions(bridge);
}

}  // namespace palvenor::uicore
