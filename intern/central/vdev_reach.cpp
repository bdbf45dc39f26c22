#include "intern/central/vdev_reach.h"

#include <mutex>
#include <thread>

#include "intern/common/worker_pool.h"
#include "intern/logging/logging.h"

namespace palvenor::central {
namespace {

std::mutex g_silent_mu;
SilentSet g_silent;

// Never destroyed: a ping still running at exit must not hold the exit up.
WorkerPool& VDevPingPool() {
  static auto* pool = new WorkerPool(32, 1024, "vdev-reach");
  return *pool;
}

}  // namespace

SilentSet silentVDevs(const std::vector<stores::VirtualDevice>& devices, const Host& host) {
  std::mutex mu;
  SilentSet result;
  const auto& ping = host.ping;
  // The pings run side by side on a pool kept for the process (a pass
  // starts no thread); RunEach returns once every ping has answered.
  RunEach(VDevPingPool(), devices.size(), [&](size_t i) {
    const auto& d = devices[i];
    if (ping(d.TargetIP)) return;
    {
      std::lock_guard lock(mu);
      result.insert(d.SecureIP);
    }
    logging::Debugf("sync", "VDev {} ({}) not responding from this device", d.Name, d.TargetIP);
  });
  return result;
}

void setVDevSilentAll(SilentSet set) {
  std::lock_guard lock(g_silent_mu);
  g_silent.swap(set);
}

void setVDevSilent(const std::string& secure_ip, bool silent) {
  std::lock_guard lock(g_silent_mu);
  if (silent) {
    g_silent.insert(secure_ip);
  } else {
    g_silent.erase(secure_ip);
  }
}

bool vdevIsSilent(const std::string& secure_ip) {
  std::lock_guard lock(g_silent_mu);
  return g_silent.contains(secure_ip);
}

}  // namespace palvenor::central
