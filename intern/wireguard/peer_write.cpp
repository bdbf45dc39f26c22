/*
 * Turns planned peer changes into device writes and provides live lookups of single peers. A write
 * first compares the plan with the cached record where it can, parses keys and endpoints, and only
 * then takes the device lock for one ConfigureDevice call followed by a cache invalidation. The
 * lookups read the whole device and search its peers. The nudge functions send small UDP packets
 * to an address, directly or as a background job.
 */
#include "intern/wireguard/peer_write.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/lifecycle.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/common/worker_pool.h"
#include "intern/wireguard/resolve.h"
#include "intern/wireguard/sync_plan.h"

namespace palvenor::wireguard {
namespace {

constexpr std::string_view kAreaWg = "wireguard";
constexpr std::string_view kAreaRoutes = "routes";
constexpr std::chrono::milliseconds kNudgeGap{50};

}  // namespace

// Replaces a peer's allowed IPs and switches its keepalive on or off, but skips the device when
// the cached record already matches. A peer that isn't cached is written without a comparison.
Status Apply(std::string_view name, const peerplan::NetworksWrite& plan) {
  const std::string& key = plan.public_key;
  const std::vector<IPPrefix>& nets = plan.networks;
  const bool no_keepalive = !plan.keepalive;
  std::string short_key = KeyShort(key);
  if (auto cached = GetWgPeerCacheManager().GetWgPeerCached(key); cached) {
    bool cached_quiet = cached->persistent_keepalive.count() == 0;
    // Only whether a keepalive is set is compared, not its length: a cached interval of 10 s
    // counts as unchanged when the plan wants keepalive, even if kDefaultKeepalive differs.
    if (ipNetsEqual(cached->allowed_ips, nets) && cached_quiet == no_keepalive) {
      logging::Tracef(kAreaWg, "SetAllowedIPs: {} unchanged ({} IPs), skipping", short_key, nets.size());
      return {};
    }
  }
  logging::Debugf(kAreaWg, "SetAllowedIPs: {} IPs for peer {}: {}", nets.size(), short_key,
                  hostnet::FormatIPNets(nets));

  auto parsed = Key::FromBase64(key);
  if (!parsed) return Failf("failed to parse public key: {}", parsed.error().text());
  DeviceConfig write;
  // With update_only the device changes the peer only if it already has it, so a peer removed in
  // the meantime isn't brought back. replace_allowed_ips makes the list the complete new set
  // instead of an addition to the old one.
  write.peers.push_back(PeerConfig{
      .public_key = *parsed,
      .update_only = true,
      .persistent_keepalive = no_keepalive ? std::chrono::seconds(0) : kDefaultKeepalive,
      .replace_allowed_ips = true,
      .allowed_ips = nets,
  });

  // Taken only after the cache lookup, which may refresh and then needs this same lock in shared
  // mode; the other way round the thread would block on itself.
  std::unique_lock device_lock(DeviceLock());
  auto st = GetControl().ConfigureDevice(name, write);
  // Done before the result is checked, so a failed write also forces a new read, and still under
  // the lock, so a refresh can't store older data after it.
  InvalidateWgPeerCache();
  if (!st) {
    logging::Errorf(kAreaRoutes, "SetAllowedIPs: failed to configure device (peer={}, {} IPs): {}", short_key,
                    nets.size(), st.error().text());
    return Failf("failed to configure device: {}", st.error().text());
  }
  logging::Tracef(kAreaRoutes, "SetAllowedIPs: successfully set allowed IPs for peer {}", short_key);
  return {};
}

// Gathers the peers into one device write. Given three keys, one cached with no IPs and no
// keepalive, one malformed and one with two IPs, only the last is sent; a malformed key is logged
// and doesn't fail the rest.
Status ClearNetworks(std::string_view name, const std::vector<std::string>& public_keys) {
  const DevicePeerMap cached = GetWgPeerCacheManager().GetAllWgPeers();
  DeviceConfig write;
  for (const std::string& key : public_keys) {
    if (auto it = cached.find(key); it != cached.end()) {
      if (it->second.allowed_ips.empty() && it->second.persistent_keepalive.count() == 0) {
        logging::Tracef(kAreaWg, "SetAllowedIPs: {} unchanged (0 IPs), skipping", KeyShort(key));
        continue;
      }
    }
    auto parsed = Key::FromBase64(key);
    if (!parsed) {
      logging::Debugf(kAreaWg, "SetAllowedIPs: failed to parse public key: {}", parsed.error().text());
      continue;
    }
    logging::Debugf(kAreaWg, "SetAllowedIPs: 0 IPs for peer {}: {}", KeyShort(key), hostnet::FormatIPNets({}));
    // allowed_ips is left empty on purpose: together with replace_allowed_ips that removes the
    // whole list.
    write.peers.push_back(PeerConfig{
        .public_key = *parsed,
        .update_only = true,
        .persistent_keepalive = std::chrono::seconds(0),
        .replace_allowed_ips = true,
    });
  }
  // With nothing left to change, the call succeeds without taking the device lock or invalidating
  // the cache.
  if (write.peers.empty()) return {};

  std::unique_lock device_lock(DeviceLock());
  auto st = GetControl().ConfigureDevice(name, write);
  InvalidateWgPeerCache();
  if (!st) {
    logging::Errorf(kAreaRoutes, "SetAllowedIPs: failed to configure device ({} peers, 0 IPs): {}", write.peers.size(),
                    st.error().text());
    return Failf("failed to configure device: {}", st.error().text());
  }
  logging::Tracef(kAreaRoutes, "SetAllowedIPs: cleared allowed IPs of {} peers", write.peers.size());
  return {};
}

Status Apply(std::string_view name, const peerplan::EndpointWrite& plan) {
  // Stays false for a peer that isn't cached, so the plan's own keepalive then applies.
  bool cached_without_ips = false;
  if (auto cached = GetWgPeerCacheManager().GetWgPeerCached(plan.public_key); cached) {
    cached_without_ips = cached->allowed_ips.empty();
  }

  auto key = Key::FromBase64(plan.public_key);
  if (!key) return Fail(key.error());
  PeerConfig entry{.public_key = *key};
  if (!plan.endpoint.empty()) {
    // Resolved before the device lock is taken, so the time a lookup needs doesn't hold up other
    // users of the device. An error here returns with nothing written.
    auto ep = ResolveUDPAddr(plan.endpoint);
    if (!ep) return Fail(ep.error());
    entry.endpoint = *ep;
  }
  if (cached_without_ips) {
    // A peer without allowed IPs is relayed or dead: keep it silent.
    entry.persistent_keepalive = std::chrono::seconds(0);
  } else if (!plan.keepalive.empty()) {
    // Reached only for a peer not known to be without IPs; for a silenced one the plan's keepalive
    // text isn't even parsed, so a bad value there causes no error.
    auto secs = ParseKeepaliveSeconds(plan.keepalive);
    if (!secs) return Failf("invalid keepalive {:?}: want whole seconds 0..65535", plan.keepalive);
    entry.persistent_keepalive = std::chrono::seconds(*secs);
  }
  DeviceConfig write;
  write.peers.push_back(std::move(entry));

  std::unique_lock device_lock(DeviceLock());
  auto st = GetControl().ConfigureDevice(name, write);
  InvalidateWgPeerCache();
  if (!st) {
    logging::Debugf(kAreaWg, "PeerUpdate: peer {}: {}", KeyShort(plan.public_key), st.error().text());
    return st;
  }
  return {};
}

// Compares the base64 text and doesn't parse the key, so a malformed key ends as "peer not found"
// after a full device read.
Result<DevicePeer> GetPeer(std::string_view name, std::string_view key) {
  std::shared_lock device_lock(DeviceLock());
  auto dev = GetControl().GetDevice(name);
  if (!dev) {
    logging::Debugf(kAreaWg, "GetPeer: {}", dev.error().text());
    return Fail(dev.error());
  }
  for (auto& p : dev->peers) {
    if (p.public_key.Base64() == key) return std::move(p);
  }
  return Fail(std::string(kPeerNotFound));
}

// Reads through the control passed in and takes no device lock itself.
Result<DevicePeer> GetWgPeer(Client& control, std::string_view name, const Key& key) {
  auto dev = control.GetDevice(name);
  if (!dev) return Failf("failed to get device configuration: {}", dev.error().text());
  for (auto& p : dev->peers) {
    if (p.public_key == key) return std::move(p);
  }
  return Fail(std::string(kPeerNotFound));
}

std::string HandshakeAgeText(Time last, Time now) {
  if (last.IsZero()) return "never";
  // Cuts off the fraction: an age of 90.9 s is given as 90 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(last));
  return FormatDuration(secs);
}

// Puts each outcome into display text: "err" stands for a malformed key or a failed device read,
// "not found" for a key the device lacks, and "never" for a peer without a handshake.
std::string LastHandshakeAge(std::string_view name, std::string_view key) {
  auto parsed = Key::FromBase64(key);
  if (!parsed) return "err";
  auto dev = GetControl().GetDevice(name);
  if (!dev) return "err";
  for (const auto& p : dev->peers) {
    if (p.public_key == *parsed) return HandshakeAgeText(p.last_handshake, Now());
  }
  return "not found";
}

void nudgeWireGuardSync(std::string_view ip, int count) {
  std::string target = fmt::format("{}:1", ip);
  logging::Debugf(kAreaWg, "nudge: sending {} packets to {}", count, target);
  auto addr = IPAddr::Parse(ip);
  if (!addr || !addr->Unmap().Is4()) {
    logging::Debugf(kAreaWg, "nudge: dial {} failed: {}", target,
                    addr ? "not an IPv4 address" : addr.error().text());
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1);
  sa.sin_addr.s_addr = htonl(addr->Unmap().V4Uint());
  for (int i = 0; i < count; ++i) {
    // A UDP connect only picks the route; it does not wait on the network.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
      logging::Debugf(kAreaWg, "nudge: dial {} failed: {}", target, std::strerror(errno));
      if (fd >= 0) close(fd);
      return;
    }
    // The content doesn't matter and nobody has to receive it: a packet routed into the tunnel is
    // what makes WireGuard start a handshake when it has no session. The send result is ignored
    // for that reason.
    const char byte = 0;
    (void)send(fd, &byte, 1, MSG_NOSIGNAL);
    close(fd);
    // Waits between packets but not after the last: three packets take two gaps, about 100 ms,
    // which blocks the calling thread.
    if (i + 1 < count) SleepFor(kNudgeGap);
  }
}

// Returns without waiting for the packets. The address is copied into the job because the caller's
// view may be gone by the time it runs.
void NudgeWireGuard(std::string_view ip) {
  // A nudge is best effort: one that finds the short-job queue full is skipped.
  if (!RunShortJob([target = std::string(ip)] { nudgeWireGuardSync(target, 3); })) {
    logging::Debugf(kAreaWg, "nudge: {} skipped, too many jobs waiting", ip);
  }
}

}  // namespace palvenor::wireguard
