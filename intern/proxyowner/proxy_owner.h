// The daemon's ownership of the connection proxy.
//
// The daemon runs at most one connection proxy. While it runs, the proxy owns
// the node's public UDP port and WireGuard listens on a random internal port
// behind it; every peer the proxy carries is known to WireGuard as
// 127.0.0.128:<the peer's loopback port>. ProxyOwner decides when the proxy
// runs and on which ports, registers the hub and the peers with it (the
// candidate addresses of each peer stay in the proxy), keeps proxy-state.json
// so that a restarted daemon hands peers their old loopback ports, and lends
// the proxy, its probe code and its probe-result queue to the rest of the
// daemon.
//
// Locks: one mutex (mu_) guards the running proxy, the public port, the port
// intent, the probe-result queue and the firewall's copy of the port. It is
// taken before the WireGuard device lock, the configuration manager's locks,
// the peer-state store's read lock and the proxy's own entry lock; code that
// holds one of those must not call into this class. Methods whose comment
// says "mu_ held" expect the caller to hold it; every other method takes it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/write_memo.h"
#include "intern/models/config.h"
#include "intern/peerplan/peer_set.h"
#include "intern/system/disk.h"
#include "pkg/connproxy/path_probes.h"
#include "pkg/connproxy/probe_waiters.h"
#include "pkg/connproxy/proxy.h"

namespace palvenor::config {
class ConfigManager;
}
namespace palvenor::stores {
class PeerStateManager;
}

namespace palvenor::proxyowner {

inline constexpr std::string_view kProxyArea = "proxy";

// The port intent of a configured ListenPort text: its decimal value, or 0
// (any free port) for an empty text, a text that does not parse, or a value
// of 0 or below.
int PortIntent(std::string_view listen_port);

// Capacity of the probe-result queue for a number of configured peers: 64 up
// to 50 peers, 512 up to 500, 2048 beyond.
size_t ProbeQueueCapacity(size_t peers);

class ProxyOwner {
 public:
  // Collaborators, owned by the caller and outliving the owner.
  struct Deps {
    // The configuration record the owner reads and publishes its port into.
    config::ConfigManager& config;
    // The peers' connection states the registration reads.
    stores::PeerStateManager& peer_states;
    // The free-space probe of the state file's directory (statfs when unset).
    system::StatfsFunc statfs;
  };

  explicit ProxyOwner(Deps deps) : deps_(std::move(deps)) {}
  // Stops a running proxy without writing the state file.
  ~ProxyOwner();
  ProxyOwner(const ProxyOwner&) = delete;
  ProxyOwner& operator=(const ProxyOwner&) = delete;

  // ---- ownership ----

  // Starts the proxy, or restarts it when the port intent changed; nothing
  // while the tunnel is down. Failures are logged.
  void ensureProxy(const models::Config& config);
  // Repairs WireGuard's internal port (a device that lost it gets a random
  // one) and points the proxy's forwarding at it.
  void verifyProxyWGPort();
  // Moves the public socket to a new random port; the intent stays. Error
  // "proxy not running" without a proxy, else the proxy's rebind error.
  Result<int> rePortProxy();
  // Writes the state file, stops the proxy and gives WireGuard its
  // configured listen port back.
  void stopProxy();
  // The public port; 0 when no proxy runs.
  int ProxyPort();
  // The running proxy, or null. The caller may use it after the proxy was
  // stopped: it then has no entries and its sends fail.
  std::shared_ptr<connproxy::Proxy> getProxy();
  // The running proxy's probe code (SendProbe), or null; it keeps the proxy
  // alive as getProxy's result does.
  std::shared_ptr<connproxy::PathProbes> getPathProbes();
  // The queue into which every proxy of this process delivers probe results;
  // null before the first proxy was made. Never closed by this class.
  std::shared_ptr<connproxy::ProbeResultQueue> getProxyProbeResults();
  // Whether a proxy runs (the signalling handlers' question).
  bool ProxyRunning();
  // The public port as the firewall setup reads it (0 there means 51820):
  // set on every successful start and re-port, kept across a stop. Read
  // without the mutex.
  int FirewallPort() const { return firewall_port_.load(std::memory_order_acquire); }
  // WireGuard's internal port behind the running proxy; 0 without a proxy.
  // Read without the mutex.
  int WGInternalPort() const { return wg_internal_port_.load(std::memory_order_acquire); }
  // Whether WireGuard listens on a port of its own that peers may be told:
  // true once this process gave WireGuard its port back (a proxy that could
  // not start, or was stopped). False while a proxy runs and before this
  // process touched the device: a device that outlived an earlier run may
  // still be on that run's internal port, which the firewall closes.
  // Read without the mutex.
  bool WGOnOwnPort() const { return wg_own_port_.load(std::memory_order_acquire); }
  // Called with the new internal port (0: none) whenever it changes, with
  // mu_ held: the observer must not call back into this class.
  void SetInternalPortObserver(std::function<void(int)> observer);
  // Empties the process-wide re-port back-off table.
  void ClearPortRollState();

  // ---- endpoints ----

  // Keeps the proxy in step with config (a deep copy): with a Self record
  // starts or keeps it and publishes its port, registering the endpoints at
  // once (as ApplyProxyEndpoints does, returning its ports) when
  // register_endpoints is set; without Self stops it. Without a
  // registration the ports are empty.
  peerplan::ProxyPorts SyncProxyState(const models::Config& config, bool register_endpoints);
  // Registers the first hub server and the online peers of config with the
  // running proxy and returns the loopback ports WireGuard is to use for
  // them (the peer plan's input; config keeps the real endpoints). Empty
  // without a running proxy or a Self record.
  peerplan::ProxyPorts ApplyProxyEndpoints(const models::Config& config);
  // Signalling hook after a peer_update: registers the updated peer's first
  // candidate and hands the proxy all of them.
  void UpdateProxyPeerEndpoint(const models::Peer& peer);
  // Signalling hook after a peer went offline: its observed address is stale.
  void ClearProxyPeerObservation(const std::string& guid);

  // ---- state file and views ----

  // Writes proxy-state.json from the running proxy.
  void SaveProxyState();
  // Loopback port (decimal) -> endpoint key; nullopt without a proxy.
  std::optional<std::map<std::string, std::string>> getProxyEndpoints();
  // Loopback port (decimal) -> cloaked flag; nullopt without a proxy.
  std::optional<std::map<std::string, bool>> getProxyCloaked();
  // One row per entry; empty without a proxy.
  std::vector<connproxy::PeerStatus> getProxyPeerInfo();

 private:
  // The proxy with its probe code, stopped (probes first) when the last
  // reference goes.
  struct Running {
    std::unique_ptr<connproxy::Proxy> proxy;
    std::shared_ptr<connproxy::PathProbes> probes;
    // The configured private key text the proxy's node key was derived
    // from; mu_ held.
    std::string key_from;
    ~Running();
  };

  config::ConfigManager& configManager() const;
  stores::PeerStateManager& peerStates() const;
  std::shared_ptr<const models::Config> configSnapshot() const;
  bool runningLocked() const { return running_ != nullptr; }
  // Stops and forgets the running proxy; public port and intent 0. mu_ held.
  void dropProxyLocked();

  // ensureProxy and verifyProxyWGPort once the tunnel is known to be up.
  void ensureProxyLocked(const models::Config& config);             // mu_ held
  void verifyProxyWGPortLocked();                                   // mu_ held, proxy running
  // Hands the running proxy the node's public key when the private key
  // changed since it was last derived.
  void setNodeKeyLocked(const models::Config& config);              // mu_ held, proxy running
  void refreshProxyPortInConfig();                                  // mu_ held
  std::vector<std::string> buildPeerCandidates(const models::Peer& peer);  // mu_ held
  void correlateAutoCreatedPeers(const models::Config& config);     // mu_ held
  void saveProxyStateLocked();                                      // mu_ held
  void restoreProxyState();                                         // mu_ held
  void setWGInternalPortLocked(int port);                           // mu_ held

  Deps deps_;
  std::mutex mu_;
  std::shared_ptr<Running> running_;
  WriteMemo state_written_;  // proxy-state.json as last written; mu_ held
  int public_port_ = 0;
  int port_intent_ = 0;
  std::shared_ptr<connproxy::ProbeResultQueue> probe_results_;
  std::atomic<int> firewall_port_{0};
  std::atomic<int> wg_internal_port_{0};
  std::atomic<bool> wg_own_port_{false};
  std::function<void(int)> internal_port_observer_;  // guarded by mu_
};

}  // namespace palvenor::proxyowner
