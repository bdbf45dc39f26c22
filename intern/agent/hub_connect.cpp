/*
 * Announces this node to the hub over the signal channel, merges the hub's answer into the
 * configuration, and prods peers into handshakes. signalHubConnect runs the exchange step by step
 * and hands a successful answer to ApplyHubReady under the config lock. triggerAllHandshakes works
 * apart from that: a small datagram to a peer's tunnel address gives WireGuard traffic to send,
 * which makes it start a handshake if it has no session.
 */
#include "intern/agent/hub_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "intern/agent/sync_task.h"
#include "intern/common/netaddr.h"
#include "intern/config/manager.h"
#include "intern/logging/logging.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kHubArea = "hubconnect";

// One datagram of "ping" to port 1 of addr; true when it was handed to the
// kernel. The socket waits at most 10 ms.
bool SendNudge(const IPAddr& addr) {
  // Large enough for either address family. The family written through the cast pointer is read
  // back as ss_family when the socket is opened.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(1);
    sa->sin_addr.s_addr = htonl(addr.V4Uint());
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(1);
    std::memcpy(&sa->sin6_addr, addr.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{0, 10'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Connecting a UDP socket sends nothing; it fixes the destination and fails at once when there
  // is no route.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (ok) (void)!::send(fd, "ping", 4, MSG_NOSIGNAL);
  ::close(fd);
  return ok;
}

}  // namespace

// Empty fields in the answer leave the configured values alone. It changes cfg in place, so the
// caller must hold the lock when cfg is the live configuration.
void ApplyHubReady(const signal::HubReadyResponse& r, models::Config& cfg) {
  if (!r.NodeID.empty()) cfg.NodeID = r.NodeID;
  if (!r.SecureIP.empty()) cfg.Wireguard.SecureIP = r.SecureIP;
  // Endpoint, key and address are taken together or not at all, so the hub entry never mixes old
  // and new values of the three.
  if (!r.HubEndpoint.empty() && !r.HubPublicKey.empty() && !r.HubSecureIP.empty()) {
    auto& servers = cfg.Wireguard.Servers;
    if (servers && !servers->empty()) {
      // The first server entry is treated as the hub; further entries stay untouched.
      models::Peer& hub = servers->front();
      hub.SecureIP = r.HubSecureIP;
      hub.Endpoint = r.HubEndpoint;
      hub.PublicKey = r.HubPublicKey;
      if (hub.AllowedIPs.empty()) hub.AllowedIPs = r.HubSecureIP + "/32";
    } else {
      models::Peer hub;
      hub.SecureIP = r.HubSecureIP;
      hub.Endpoint = r.HubEndpoint;
      hub.PublicKey = r.HubPublicKey;
      hub.AllowedIPs = r.HubSecureIP + "/32";
      servers = std::vector<models::Peer>{std::move(hub)};
    }
  }
  if (!r.Network.empty()) cfg.Wireguard.Network = r.Network;
}

bool signalHubConnect(const SyncDeps& d, config::ConfigManager& mgr) {
  const SyncDeps* deps = &d;
  // Holding the snapshot keeps cfg valid without the config lock, so the network steps and the
  // wait below do not block other users of the configuration.
  const std::shared_ptr<const models::Config> snap = mgr.Snapshot();
  const models::Config& cfg = *snap;
  if (cfg.SignalHub.empty()) return false;
  if (!deps->signal_connect_once()) {
    logging::Debug(kHubArea, "signal connection failed");
    return false;
  }
  if (auto st = deps->signal_send_hub_connect(cfg.Wireguard.PublicKey, cfg.GUID, cfg.NodeName, cfg.AccountID); !st) {
    logging::Warnf(kHubArea, "send hub_connect failed: {}", st.error());
    return false;
  }
  auto ready = deps->signal_wait_hub_ready(kHubReadyWait);
  if (!ready) {
    logging::Warnf(kHubArea, "wait for hub_ready failed: {}", ready.error());
    return false;
  }
  if (!ready->Success) {
    logging::Warnf(kHubArea, "hub_ready success=false");
    return false;
  }
  {
    // The answer goes into the live instance, not the snapshot, which is read-only and may be out
    // of date after the wait.
    std::unique_lock lock(mgr.Mutex());
    auto& live = mgr.Instance();
    ApplyHubReady(*ready, live);
    // A failed save is only logged: the running configuration already has the answer, so the call
    // still succeeds.
    if (auto st = mgr.SaveWhileLocked(); !st) logging::Warnf(kHubArea, "saving hub_ready answer: {}", st.error());
  }
  logging::Debug(kHubArea, "signal hub_connect succeeded");
  return true;
}

std::string HandshakeTarget(const std::string& secure_ip) {
  if (secure_ip.find(':') != std::string::npos) return "[" + secure_ip + "]:1";
  return secure_ip + ":1";
}

void triggerAllHandshakes(const models::Config& cfg) {
  int count = 0;
  if (cfg.Wireguard.Peers) {
    for (const auto& p : *cfg.Wireguard.Peers) {
      if (p.SecureIP.empty()) continue;
      // A tunnel address is an address; anything else cannot be sent to
      // without a name lookup, which a 10 ms nudge does not wait for.
      auto addr = IPAddr::TryParse(p.SecureIP);
      if (!addr) {
        logging::Tracef("sync", "handshake nudge to {}: not an address", HandshakeTarget(p.SecureIP));
        continue;
      }
      // Peers that were skipped or could not be reached are not in the logged count.
      if (SendNudge(*addr)) ++count;
    }
  }
  logging::Debugf("sync", "triggered handshakes for {} peers", count);
}

}  // namespace palvenor::agent
