/*
 * Joins the reachable candidate ports from a fresh listener look-up into one text and remembers
 * it. When the address is not local yet or the look-up fails, the remembered text, empty at first,
 * is returned instead. The lock spans look-up and update, so callers take turns.
 */
#include "intern/central/self_ports.h"

#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"

namespace palvenor::central {

SelfPorts::SelfPorts(SelfPortsSource source) : source_(source) {
  if (source_.listeners == nullptr) source_.listeners = &hostnet::ListeningTCP;
  if (source_.is_local_ip == nullptr) source_.is_local_ip = &hostnet::IsLocalIP;
}

std::string SelfPorts::advertisedSelfPorts(std::string_view tunnel_ip, const std::vector<int>& candidates) {
  std::lock_guard lock(mu_);
  if (tunnel_ip.empty() || !source_.is_local_ip(tunnel_ip)) return cache_;
  auto listeners = source_.listeners();
  if (!listeners) {
    logging::Warnf("sync", "Self ports: {}, keeping {:?}", listeners.error().text(), cache_);
    return cache_;
  }
  std::string text;
  for (int p : hostnet::ReachablePorts(*listeners, tunnel_ip, candidates)) {
    if (!text.empty()) text += ',';
    text += std::to_string(p);
  }
  // A successful look-up that finds no port does replace the cache with an empty text.
  if (text != cache_) {
    logging::Infof("sync", "Self ports at {}: {:?} (was {:?})", tunnel_ip, text, cache_);
    cache_ = std::move(text);
  }
  return cache_;
}

}  // namespace palvenor::central
