// When the proxy runs and on which ports: start, restart on a changed port
// intent, WireGuard's internal port, re-port and stop.
#include "intern/proxyowner/proxy_owner.h"

#include <charconv>
#include <utility>

#include "intern/common/log_text.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/wgkey/wgkey.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/sync.h"
#include "pkg/connproxy/cloak.h"
#include "pkg/connproxy/port_roll.h"
#include "pkg/connproxy/transform.h"

namespace palvenor::proxyowner {
namespace {

bool ProxyDebugOn() { return logging::LevelEnabled(logging::Level::Debug) && logging::AreaEnabled(kProxyArea); }
bool ProxyTraceOn() { return logging::LevelEnabled(logging::Level::Trace) && logging::AreaEnabled(kProxyArea); }

// The proxy's three log callbacks: information lines always, debug and trace
// lines when the proxy area is enabled at that level.
void SetProxyLogs(connproxy::Config& c) {
  // Lines may quote what packets carried (a GUID): escaped.
  c.log = connproxy::LogFunc([](std::string_view line) { logging::Infof(kProxyArea, "{}", EscapeLogText(line)); });
  c.log_debug = connproxy::LogFunc([](std::string_view line) { logging::Debug(kProxyArea, EscapeLogText(line)); },
                                   ProxyDebugOn);
  c.log_trace = connproxy::LogFunc([](std::string_view line) { logging::Trace(kProxyArea, EscapeLogText(line)); },
                                   ProxyTraceOn);
}

// Puts WireGuard back on the port the proxy would have taken (0: a random
// one) after the proxy could not be made or started.
void ReturnPortToWireGuard(const std::string& iface, int intent) {
  if (auto r = wireguard::SetListenPort(iface, intent); !r) {
    logging::Debugf(kProxyArea, "cannot set WG listen port :{}: {}", intent, r.error());
  }
}

// This node's WireGuard public key, from its private key (what the device
// uses); nullopt when the record holds none.
std::optional<connproxy::WGPublicKey> NodePublicKey(const models::Config& config) {
  auto priv = wgkey::Key::FromCanonicalBase64(config.Wireguard.PrivateKey);
  if (!priv) return std::nullopt;
  auto pub = priv->PublicKey();
  if (!pub) return std::nullopt;
  connproxy::WGPublicKey out;
  std::copy(pub->bytes().begin(), pub->bytes().end(), out.begin());
  return out;
}

}  // namespace

int PortIntent(std::string_view listen_port) {
  // A decimal integer with an optional sign, nothing else around it.
  std::string_view digits = listen_port;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+')) return 0;
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v > 0 ? v : 0;
}

size_t ProbeQueueCapacity(size_t peers) {
  if (peers <= 50) return 64;
  if (peers <= 500) return 512;
  return 2048;
}

ProxyOwner::Running::~Running() {
  if (probes) probes->Stop();
  if (proxy) proxy->Stop();
}

ProxyOwner::~ProxyOwner() {
  std::lock_guard lock(mu_);
  dropProxyLocked();
}

config::ConfigManager& ProxyOwner::configManager() const {
  return deps_.config;
}

stores::PeerStateManager& ProxyOwner::peerStates() const {
  return deps_.peer_states;
}

std::shared_ptr<const models::Config> ProxyOwner::configSnapshot() const { return configManager().Snapshot(); }

void ProxyOwner::dropProxyLocked() {
  if (running_) {
    // Stopped here even when a borrower still holds a reference: the stop
    // waits for the proxy's data task, and the borrower finds an empty proxy.
    if (running_->probes) running_->probes->Stop();
    running_->proxy->Stop();
    running_.reset();
  }
  public_port_ = 0;
  port_intent_ = 0;
  setWGInternalPortLocked(0);
}

void ProxyOwner::setWGInternalPortLocked(int port) {
  if (wg_internal_port_.exchange(port, std::memory_order_acq_rel) == port) return;
  if (internal_port_observer_) internal_port_observer_(port);
}

void ProxyOwner::SetInternalPortObserver(std::function<void(int)> observer) {
  std::lock_guard lock(mu_);
  internal_port_observer_ = std::move(observer);
}

void ProxyOwner::ensureProxy(const models::Config& config) {
  std::lock_guard lock(mu_);
  if (!wireguard::GetTunnelState()) return;
  ensureProxyLocked(config);
}

void ProxyOwner::setNodeKeyLocked(const models::Config& config) {
  // The public key is derived again only when the private key changed: the
  // derivation is a curve multiplication, and every pass asks.
  if (running_->key_from == config.Wireguard.PrivateKey) return;
  running_->proxy->SetWGPublicKey(NodePublicKey(config));
  running_->key_from = config.Wireguard.PrivateKey;
}

void ProxyOwner::ensureProxyLocked(const models::Config& config) {
  const std::string iface = paths::WgInterface();
  const int intent = PortIntent(config.Wireguard.ListenPort);
  if (running_) {
    setNodeKeyLocked(config);
    if (port_intent_ == intent) return;
    logging::Infof(kProxyArea, "proxy port intent changed ({} -> {}), restarting proxy", port_intent_, intent);
    dropProxyLocked();
  }

  // WireGuard moves to a port the kernel picks, freeing the intent port.
  auto wg_port = wireguard::SetListenPort(iface, 0);
  if (!wg_port || *wg_port == 0) {
    logging::Warnf(kProxyArea, "cannot allocate internal WG port");
    return;
  }

  const std::string guid = config.Wireguard.Self ? config.Wireguard.Self->GUID : std::string();
  connproxy::Config pc;
  pc.listen_port = intent;
  pc.wg_port = *wg_port;
  pc.transform = connproxy::NewXORTransform(connproxy::kDefaultMaxPad, connproxy::kCloakingKey);
  SetProxyLogs(pc);
  pc.guid = guid;
  pc.wg_public_key = NodePublicKey(config);
  pc.is_hub = false;
  auto made = connproxy::Proxy::NewProxy(std::move(pc));
  if (!made) {
    logging::Warnf(kProxyArea, "cannot create proxy: {}", made.error());
    ReturnPortToWireGuard(iface, intent);
    wg_own_port_.store(true, std::memory_order_release);
    return;
  }

  if (!probe_results_) {
    size_t peers = config.Wireguard.Peers ? config.Wireguard.Peers->size() : 0;
    probe_results_ = std::make_shared<connproxy::ProbeResultQueue>(ProbeQueueCapacity(peers));
  }
  auto run = std::make_shared<Running>();
  run->proxy = std::move(*made);
  run->key_from = config.Wireguard.PrivateKey;
  run->probes = connproxy::PathProbes::Make(*run->proxy, probe_results_);
  run->proxy->SetProbeHandler(run->probes);

  if (auto st = run->proxy->Start(); !st) {
    logging::Warnf(kProxyArea, "cannot start proxy on :{}: {}", intent, st.error());
    run.reset();  // closes whatever the failed start opened
    ReturnPortToWireGuard(iface, intent);
    wg_own_port_.store(true, std::memory_order_release);
    return;
  }
  run->probes->Start();

  int public_port = intent;
  if (intent == 0) {
    auto addr = run->proxy->Addr();
    public_port = addr ? addr->port() : 0;
  }
  running_ = std::move(run);
  public_port_ = public_port;
  port_intent_ = intent;
  firewall_port_.store(public_port, std::memory_order_release);
  wg_own_port_.store(false, std::memory_order_release);
  setWGInternalPortLocked(*wg_port);
  refreshProxyPortInConfig();
  restoreProxyState();
  logging::Infof(kProxyArea, "proxy on :{}, WG on :{} (probe GUID={})", public_port, *wg_port, guid.substr(0, 8));
}

void ProxyOwner::verifyProxyWGPort() {
  std::lock_guard lock(mu_);
  if (!running_ || !wireguard::GetTunnelState()) return;
  verifyProxyWGPortLocked();
}

void ProxyOwner::verifyProxyWGPortLocked() {
  const std::string iface = paths::WgInterface();
  int wg = wireguard::GetListenPort(iface);
  if (wg == 0) {
    auto picked = wireguard::SetListenPort(iface, 0);
    if (!picked || *picked == 0) return;
    wg = *picked;
    logging::Warnf(kProxyArea, "WG port was 0, picked new internal port :{}", wg);
  }
  setWGInternalPortLocked(wg);
  int target = running_->proxy->WGAddr().port();
  if (target != wg) {
    logging::Warnf(kProxyArea, "WG port drift: proxy targeted :{}, WG on :{} - updating", target, wg);
    if (auto st = running_->proxy->UpdateWGAddr(wg); !st) {
      logging::Warnf(kProxyArea, "cannot retarget proxy to WG port :{}: {}", wg, st.error());
    }
  }
}

void ProxyOwner::refreshProxyPortInConfig() {
  if (public_port_ == 0) return;
  config::ConfigManager& mgr = configManager();
  bool has_self = false;
  {
    std::unique_lock lock(mgr.Mutex());
    // Looked at through the read-only record first: a port already there
    // is not written again, so the manager counts no change and the
    // refresh below (and the next save or load) compares nothing.
    const auto& current = std::as_const(mgr).Instance().Wireguard.Self;
    if (current) {
      if (current->ProxyPort != public_port_) mgr.Instance().Wireguard.Self->ProxyPort = public_port_;
      has_self = true;
    }
  }
  if (has_self) mgr.SyncInstanceCopy();
}

Result<int> ProxyOwner::rePortProxy() {
  std::lock_guard lock(mu_);
  if (!running_) return Fail("proxy not running");
  auto port = running_->proxy->RebindPublicPort();
  if (!port) return Fail(port.error());
  public_port_ = *port;
  firewall_port_.store(*port, std::memory_order_release);
  refreshProxyPortInConfig();
  return *port;
}

void ProxyOwner::stopProxy() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // Written while the proxy still holds its entries.
  saveProxyStateLocked();
  if (running_->probes) running_->probes->Stop();
  running_->proxy->Stop();
  running_.reset();
  setWGInternalPortLocked(0);
  if (auto st = wireguard::WGCheckPort(*configSnapshot()); !st) {
    logging::Debugf(kProxyArea, "cannot restore WG listen port: {}", st.error());
  }
  wg_own_port_.store(true, std::memory_order_release);
  logging::Infof(kProxyArea, "WG port restored to config");
  public_port_ = 0;
  port_intent_ = 0;
  logging::Infof(kProxyArea, "proxy stopped");
}

int ProxyOwner::ProxyPort() {
  std::lock_guard lock(mu_);
  return public_port_;
}

std::shared_ptr<connproxy::Proxy> ProxyOwner::getProxy() {
  std::lock_guard lock(mu_);
  if (!running_) return nullptr;
  return std::shared_ptr<connproxy::Proxy>(running_, running_->proxy.get());
}

std::shared_ptr<connproxy::PathProbes> ProxyOwner::getPathProbes() {
  std::lock_guard lock(mu_);
  if (!running_) return nullptr;
  return std::shared_ptr<connproxy::PathProbes>(running_, running_->probes.get());
}

std::shared_ptr<connproxy::ProbeResultQueue> ProxyOwner::getProxyProbeResults() {
  std::lock_guard lock(mu_);
  return probe_results_;
}

bool ProxyOwner::ProxyRunning() {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

void ProxyOwner::ClearPortRollState() { connproxy::ClearPortRollState(); }

}  // namespace palvenor::proxyowner
