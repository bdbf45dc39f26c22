#include "intern/central/self_ports.h"

#include <mutex>

#include "intern/logging/logging.h"
#include "intern/hostnet/addrlist.h"

namespace palvenor::central {
namespace {

std::mutex g_self_ports_lock;  // held for a whole computation
std::string g_self_ports_cache;
SelfPortsSource g_source{&hostnet::ListeningTCP, &hostnet::IsLocalIP};

}  // namespace

void SetSelfPortsSourceForTesting(SelfPortsSource s) {
  std::lock_guard lock(g_self_ports_lock);
  if (s.listeners == nullptr) s.listeners = &hostnet::ListeningTCP;
  if (s.is_local_ip == nullptr) s.is_local_ip = &hostnet::IsLocalIP;
  g_source = s;
}

void ResetSelfPortsCacheForTesting() {
  std::lock_guard lock(g_self_ports_lock);
  g_self_ports_cache.clear();
}

std::string advertisedSelfPorts(std::string_view tunnel_ip, const std::vector<int>& candidates) {
  std::lock_guard lock(g_self_ports_lock);
  if (tunnel_ip.empty() || !g_source.is_local_ip(tunnel_ip)) return g_self_ports_cache;
  auto listeners = g_source.listeners();
  if (!listeners) {
    logging::Warnf("sync", "Self ports: {}, keeping {:?}", listeners.error().text(), g_self_ports_cache);
    return g_self_ports_cache;
  }
  std::string text;
  for (int p : hostnet::ReachablePorts(*listeners, tunnel_ip, candidates)) {
    if (!text.empty()) text += ',';
    text += std::to_string(p);
  }
  if (text != g_self_ports_cache) {
    logging::Infof("sync", "Self ports at {}: {:?} (was {:?})", tunnel_ip, text, g_self_ports_cache);
    g_self_ports_cache = std::move(text);
  }
  return g_self_ports_cache;
}

}  // namespace palvenor::central
