// The desktop program's one application object: the agent-state cache
// filled from the daemon ("Daemon.GetAgentState") with its 5 s poller, the
// window flags, the daemon event long poll, and the methods bound to the
// pages. Page events: "dataUpdated" after every pull that called the
// daemon, "authStateChanged" when a pull finds the login flag changed,
// "daemon:<type>" for every daemon event but "timeout".
//
// The WireGuard private key never reaches the cache: it is blanked in
// every configuration a pull takes in, so no answer to the page holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/palvenor-ui/core/window_context.h"
#include "intern/client/desktop_methods.h"
#include "intern/common/time.h"
#include "intern/models/config.h"
#include "intern/rpctypes/records.h"
#include "intern/rpcclient/client_interface.h"
#include "intern/stores/app_state.h"
#include "intern/stores/peer_state.h"

namespace palvenor::webview {
class Bridge;
}

namespace palvenor::config {
class ConfigManager;
}  // namespace palvenor::config

namespace palvenor::uicore {

class LogBuffer;

// A signal that is closed once and can be waited on with a time limit.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // True when closed within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The download server's base address (a build setting).
std::string DefaultDownloadBase();

// One channel's published version, read from its ".ver" file.
nlohmann::ordered_json ReadChannelVersion(const std::string& base, const std::string& channel,
                                          std::chrono::milliseconds timeout);
// The fields of a ".ver" text: "Version", "Build", "SHA256", "Size".
nlohmann::ordered_json ParseChannelVersion(const std::string& channel, std::string_view body);

struct AppOptions {
  // The daemon client; the process-wide one when null.
  std::shared_ptr<rpcclient::ClientInterface> rpc;
  // The program's client configuration manager (the entry makes it); when
  // null the App makes one of its own with the client role.
  config::ConfigManager* config = nullptr;
  // Monotonic now, for the 100 ms rule.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds poll_interval{5000};
  // The daemon calls' time-outs: every page call, and the event long poll.
  std::chrono::milliseconds call_timeout{5000};
  std::chrono::milliseconds event_timeout{20000};
  std::chrono::milliseconds event_error_pause{5000};
  std::chrono::milliseconds config_changed_wait{1000};
  // The network scan's time-out, above the daemon's own 12 s limit.
  std::chrono::milliseconds scan_timeout{15000};
  // Where the published ".ver" files of the upgrade channels are read, and
  // the time-out of each read.
  std::string download_base = DefaultDownloadBase();
  std::chrono::milliseconds upgrade_read_timeout{5000};
  // Whether a pull brings the configuration manager's record in line.
  bool sync_config_manager = true;
  // Called with the agent state text after every pull ("Stopped" when it
  // failed); the tray shows it.
  std::function<void(const std::string&)> tray_status;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- window (set by the start-up callback) ----
  void SetContext(WindowContext* ctx);
  WindowContext* Context() const;
  void ShowWindow(bool show);
  void ToggleWindow();
  bool IsWindowVisible() const;
  void Quit();
  bool QuitRequested() const;
  // The before-close rule: true allows the close.
  bool BeforeClose();
  Signal& Done() { return done_; }
  void CloseDone() { done_.Close(); }
  // The tray's "Open"/"Close" items follow ShowWindow.
  void SetTrayItems(std::function<void(bool shown)> fn);

  // ---- agent-state cache ----
  void PullAgentState();
  // Pulls every poll interval until Done closes.
  void PollAgentState();
  bool CheckAuthentication();
  rpctypes::AgentState GetAgentState() const;
  bool IsAuthenticated() const;
  std::string GetAuthToken() const;
  void SetAuthentication(bool flag, std::string token);
  models::Config GetConfig() const;
  std::string ConfigJson() const;
  stores::PeerStateMap GetCachedPeerStates() const;
  Time GetPeerLastContact(const std::string& public_key) const;
  bool IsAgentAlive();
  // Number of failed pulls in a row (tests).
  int FailedPulls() const;

  // ---- daemon events ----
  void OnVisibilityChange(bool visible);
  void StartEventPolling();
  void StopEventPolling();
  bool EventPolling() const;

  // ---- App RPC service methods ----
  void ConfigChanged();

  // ---- daemon log view ----
  void SetLogBuffer(LogBuffer* buffer);
  std::vector<std::string> LoadLog() const;
  void ClearLogBuffer();
  std::string LogSource() const;

  // ---- agent actions: alerts, peers, log level, login, settings,
  // access control, gateways and routes ----
  nlohmann::ordered_json GetAlerts();
  bool ClearAlerts();
  Status UpdateAlerts(const nlohmann::ordered_json& settings);
  bool CheckPeerAlive(const std::string& secure_ip);
  nlohmann::ordered_json GetPeersStateMap();
  nlohmann::ordered_json GetPeersList();
  std::string GetLogLevel();
  std::string SetLogLevel(const std::string& level);
  void SyncLogLevelFromDaemon();
  nlohmann::ordered_json SetConfigServer(const std::string& server);
  nlohmann::ordered_json GoLogin(const nlohmann::ordered_json& credentials);
  bool GoLogout();
  // The action word; a change the daemon refused as the refusal's text.
  Result<std::string> GoAction(const std::string& action);
  Status SetACL(const nlohmann::ordered_json& value);
  Status SetAccessControl(bool enabled);
  nlohmann::ordered_json SetGateway(bool enabled);
  nlohmann::ordered_json GetRoutes();
  nlohmann::ordered_json AddRoute(const std::string& dest, const std::string& gateway);
  nlohmann::ordered_json RemoveRoute(const std::string& dest);
  nlohmann::ordered_json SetRouteGateway(const std::string& dest, const std::string& gateway);
  Status UpdateRoutes(const nlohmann::ordered_json& routes);
  Status SetDefaultGateway(const std::string& gateway);
  void UpdateRedirects(const nlohmann::ordered_json& form);

  // ---- agent actions: virtual devices and the network scan ----
  nlohmann::ordered_json GetLocalVDevs();
  nlohmann::ordered_json AddVDev(const std::string& target, const std::string& name, const std::string& description,
                                 const std::string& mac);
  nlohmann::ordered_json UpdateVDev(const std::string& old_name, const std::string& target, const std::string& name,
                                    const std::string& description, const std::string& mac);
  Status RemoveVDev(const std::string& name);
  nlohmann::ordered_json ScanNetwork(const std::string& subnet);
  static int64_t VDevPublishHoldMs() { return 5000; }

  // ---- upgrade information ----
  nlohmann::ordered_json GetUpgradeInfo();
  Status SetUpgradeChannel(const std::string& channel);
  Status StartUpgrade();

  // ---- host preferences and the service port definitions ----
  nlohmann::ordered_json GetHostPrefs(const std::string& host);
  Status SetHostPrefs(const std::string& host, const nlohmann::ordered_json& prefs);
  nlohmann::ordered_json GetServicePorts();

  // Binds every page method to the bridge.
  void BindAll(webview::Bridge& bridge);
  // Binds the agent action methods (part of BindAll).
  void BindActions(webview::Bridge& bridge);

  // Waits for the tasks this object started (event polls, pulls in tasks).
  void JoinTasks();

  // One daemon call on the agent socket, with the time-out the method's
  // table entry names (the page calls' call_timeout, the long poll's
  // event_timeout, the scan's scan_timeout).
  rpcclient::CallResult CallAgent(client::DesktopMethod method, const rpc::Map& args = {});

 private:
  void FailedPull(const std::string& message);
  void EventPollLoop(std::stop_token stop);
  void Spawn(std::function<void(std::stop_token)> fn);
  void Emit(std::string_view name, const nlohmann::ordered_json& payload);

  AppOptions options_;
  std::shared_ptr<rpcclient::ClientInterface> rpc_;
  // options_.config, else one of its own made on first use.
  config::ConfigManager& ConfigStore();
  std::once_flag own_config_once_;
  std::unique_ptr<config::ConfigManager> own_config_;
  config::ConfigManager* config_manager_ = nullptr;  // options_.config, or own_config_

  mutable std::shared_mutex mu_;
  WindowContext* ctx_ = nullptr;
  bool authenticated_ = false;
  std::string auth_token_;
  models::Config config_;
  std::vector<models::Peer> peers_;
  rpctypes::DevicePeerMap wgpeers_;
  stores::PeerStateMap peers_status_;
  stores::AppState appstate_ = EmptyAppState();
  bool window_visible_ = false;
  bool quit_requested_ = false;
  bool event_polling_ = false;
  std::shared_ptr<Signal> event_poll_stop_;
  std::function<void(bool)> tray_items_;
  LogBuffer* logbuff_ = nullptr;

  Signal done_;

  // The last alerts answered by a good call, for a hidden window; the
  // failed alert calls of the whole run (only throttles log lines).
  nlohmann::ordered_json cached_alerts_;
  std::atomic<int64_t> alert_failures_ = 0;

  // The pull state: last good pull and failures in a row.
  mutable std::mutex pull_mu_;
  std::chrono::steady_clock::time_point last_pull_;
  int failed_pulls_ = 0;

  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;

  static stores::AppState EmptyAppState();
};

// Blanks every copy of the WireGuard private key in a configuration.
void BlankSecrets(models::Config& cfg);

}  // namespace palvenor::uicore
