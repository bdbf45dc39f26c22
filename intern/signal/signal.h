// The agent's side of the signalling channel: the one connection to the hub
// with its reconnect task, the send operations the daemon and the RPC
// methods use, the handlers of what the hub sends (pong, hub_ready,
// hub_error, peer events) and the two-sided connection test with other
// nodes.
//
// Everything lives in a Channel, on the configuration manager and stores it
// is given: the agent owns one; tests make their own (two agents in one
// process).
//
// Trust: the hub relays any node's frames. A message counts as the hub's
// (pong, hub_ready, hub_error, peer_update, offline) only when its "from"
// is the hub's id (any case) or empty; a frame from another node never
// changes peers, keys or endpoints except through the two-sided test, which
// checks the sender's GUID against its configured peer record.
//
// Threads: handlers run one message at a time on the connection's handler
// thread. The nudge, the tunnel ping, the delayed and the coordinated probes
// run in tasks of their own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/log_limiter.h"
#include "intern/common/time.h"
#include "intern/common/worker_pool.h"
#include "intern/config/manager.h"
#include "intern/models/config.h"
#include "intern/signal/payload.h"
#include "intern/signal/slot.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/vdevices.h"
#include "pkg/conntest/conntest.h"
#include "pkg/signal/client.h"
#include "pkg/signal/message.h"

namespace palvenor::signal {

inline constexpr std::string_view kArea = "signal";
// Tasks that messages start (single-peer probes, nudges): at most this many
// run at once and this many more wait; beyond that they are dropped.
inline constexpr size_t kChannelWorkers = 8;
inline constexpr size_t kChannelQueue = 64;

// How the handlers reach the daemon. Each may be unset; a caller does
// without an unset hook. None returns a result.
struct Hooks {
  std::function<void()> SyncHook;                                        // run a sync pass now
  std::function<void(const models::Peer&)> ProbePeerHook;                // test a peer now, with retries
  std::function<void(const models::Peer&)> ProbePeerOnceHook;            // probe a peer once
  std::function<void(const models::Peer&)> UpdateProxyEndpointHook;      // re-register with the proxy
  std::function<void(const std::string& guid)> ClearObservationHook;     // forget the proxy's observation
  std::function<void(const std::string& secure_ip)> TunnelPingHook;      // identity ping, else a nudge
};

// The per-peer WireGuard writes the handlers need, installed by the daemon
// (the WireGuard package's Apply with a networks or an endpoint write, and
// NudgeWireGuard). Unset operations are skipped.
struct WireGuardOps {
  // Replaces one peer's allowed IPs; keepalive 25 s, or off for an empty list.
  std::function<Status(std::string_view public_key, const std::vector<IPPrefix>& nets)> SetAllowedIPs;
  // Writes one peer's key, endpoint and keepalive. An empty Endpoint leaves
  // the device's endpoint as it is.
  std::function<Status(const models::Peer& peer)> PeerUpdate;
  // Three one-byte datagrams towards a tunnel address.
  std::function<void(std::string_view secure_ip)> NudgeWireGuard;
  // True while the connection proxy runs: WireGuard's endpoints then stay
  // on the proxy's loopback addresses and real endpoints go to the proxy.
  std::function<bool()> ProxyRunning;
};

inline constexpr const char* kNotConnected = "signal channel not connected";
inline constexpr const char* kHubReadyTimeout = "hub_ready timeout";

struct ChannelDeps {
  config::ConfigManager* config = nullptr;
  stores::PeerStateManager* peer_states = nullptr;
  stores::TestModeManager* test_modes = nullptr;
  stores::DevicesManager* devices = nullptr;
};

struct ChannelTiming {
  ClientTiming client;
  Duration sync_delay_max = std::chrono::seconds(5);   // random delay before a reconnect sync
  Duration sync_gap = std::chrono::seconds(20);        // at most one reconnect sync per this
  Duration probe_delay = std::chrono::seconds(3);      // before the probe after a peer_update
  Duration probe_cooldown = std::chrono::seconds(30);  // between coordinated probes of one peer
  Duration confirm_delay = std::chrono::milliseconds(500);
  Duration notify_timeout = std::chrono::seconds(5);
  int test_mode_seconds = 10;
};

class Channel {
 public:
  explicit Channel(ChannelDeps deps, ChannelTiming timing = {});
  // Stops the reconnect task and the handlers' tasks, closes the connection.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Set before the channel starts; read-only afterwards.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void SetWireGuardOps(WireGuardOps ops) { wg_ = std::move(ops); }

  // ---- the connection ----

  // Starts the reconnect task the first time; later calls do nothing.
  void StartSignalClient();
  // Stops the reconnect task and closes the connection (the daemon's stop
  // and tests).
  void Stop();
  // Connects now unless connected; true when connected afterwards.
  bool ConnectOnce();
  bool IsConnected() const;
  Time ConnectedSince() const;
  // The active client's node id on the channel ("" without one).
  std::string NodeID() const;

  // ---- sending ----

  // {"cmd": "echo", "data": data}; destination "hub" is the hub's id.
  Status SendEchoViaDaemon(std::string_view destination, std::string_view data);
  Status SendMessageViaDaemon(std::string_view to, const nlohmann::json& object, std::string_view from);
  Status SendRawViaDaemon(std::string_view to, std::string_view payload, std::string_view from);
  void BroadcastOnline();

  // ---- requests to the hub ----

  // The peer count of the hub's pong, or -1.
  int Ping(Duration timeout);
  Status SendHubConnect(std::string_view public_key, std::string_view guid, std::string_view hostname,
                        std::string_view account_id);
  Result<HubReadyResponse> WaitForHubReady(Duration timeout);

  // ---- the two-sided connection test ----

  bool RequestBilateralTest(const std::string& node_id, const std::string& test_type, Duration timeout);
  bool NotifyTestSuccess(const std::string& node_id, const std::string& test_type);
  bool AcceptBilateralTest(const models::Peer& peer, const std::string& test_type, int seconds,
                           std::string_view vdev_ips);

  // The dispatcher every connection gets (public for tests).
  void HandleMessage(const Message& m);

 private:
  std::shared_ptr<Client> Active() const;
  std::shared_ptr<Client> MakeClient(const models::Config& cfg, const std::string& url);
  void RunSignalClient(std::stop_token st);
  void SyncOnReconnect();
  bool Sleep(std::stop_token st, Duration d);
  void Spawn(std::function<void(std::stop_token)> fn);
  std::string HubID() const;
  bool FromHub(const Message& m) const;
  // The shared configuration snapshot (an empty record without a manager).
  std::shared_ptr<const models::Config> ConfigSnapshot() const;

  // handlers.cpp
  void HandlePong(int64_t count);
  void HandleHubReady(const std::string& payload);
  void HandleHubError(const std::string& payload);
  void HandlePeerUpdate(const std::string& node_id, const nlohmann::ordered_json* peer_data);
  void HandlePeerOffline(const std::string& node_id);
  Status WriteAllowedIPs(const models::Peer& peer, const std::vector<IPPrefix>& nets);
  void WritePeer(const models::Peer& peer);
  void Nudge(const std::string& secure_ip);

  // conntest.cpp
  void HandleConnTestSignal(const std::string& from, const conntest::Signal& sig);
  void HandleConnTestRequest(const std::string& from, const conntest::Signal& sig);
  void HandleCoordinatedProbe(const std::string& from, const models::Peer& peer);
  void HandleConnTestSuccess(const std::string& from, const conntest::Signal& sig);
  void HandleConnTestAbort(const std::string& from, const conntest::Signal& sig);
  void NotifyPendingTest(const std::string& from, const conntest::Signal& sig);
  void RevertToRelay(const std::string& node_id);
  void CommitToDirectMode(const std::string& node_id, const std::string& test_type);
  Status SendConnTestSignal(const std::string& to, const std::string& type, const std::string& test_type,
                            const std::string& reason);
  void UpdatePeerEndpoint(models::Peer& peer, const std::string& endpoint);
  void UpdatePeerEndpointFromListenPort(models::Peer& peer, int64_t port);
  bool InActiveTestMode(const std::string& node_id) const;
  std::shared_ptr<Slot<conntest::Signal>> RegisterPending(const std::string& node_id);
  void UnregisterPending(const std::string& node_id, const std::shared_ptr<Slot<conntest::Signal>>& slot);

  ChannelDeps deps_;
  ChannelTiming timing_;
  Hooks hooks_;
  WireGuardOps wg_;

  mutable std::shared_mutex client_mu_;
  std::shared_ptr<Client> active_;
  std::mutex connect_mu_;
  std::mutex sync_mu_;
  Time last_reconnect_sync_;
  std::once_flag start_once_;
  std::jthread reconnect_;

  std::mutex ping_mu_;
  std::shared_ptr<Slot<int64_t>> pong_ch_;
  std::mutex hub_mu_;
  std::shared_ptr<Slot<HubReadyResponse>> hub_ready_ch_;
  std::optional<Error> hub_err_;

  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Slot<conntest::Signal>>> pending_tests_;
  std::mutex cooldown_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> probe_cooldown_;

  std::mutex tasks_mu_;
  bool stopping_ = false;
  // The tasks that messages start (made again after a Stop): a burst of
  // messages never makes more than kChannelWorkers threads.
  std::unique_ptr<WorkerPool> tasks_;
  LogLimiter dropped_tasks_log_;
};

// Comma-separated addresses: items trimmed of blanks and tabs, empty items
// dropped, a bare address taken as /32, networks with host bits cleared,
// items that do not parse dropped.
std::vector<IPPrefix> ParseIPList(std::string_view text);

}  // namespace palvenor::signal
