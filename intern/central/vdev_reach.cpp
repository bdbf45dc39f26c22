#include "intern/central/vdev_reach.h"

#include <mutex>
#include <thread>

#include "intern/central/host.h"
#include "intern/logging/logging.h"

namespace palvenor::central {
namespace {

std::mutex g_silent_mu;
SilentSet g_silent;

}  // namespace

SilentSet silentVDevs(const std::vector<stores::VirtualDevice>& devices) {
  std::mutex mu;
  SilentSet result;
  const auto& ping = GetHost().ping;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(devices.size());
    for (const auto& d : devices) {
      tasks.emplace_back([&, d] {
        if (ping(d.TargetIP)) return;
        {
          std::lock_guard lock(mu);
          result.insert(d.SecureIP);
        }
        logging::Debugf("sync", "VDev {} ({}) not responding from this device", d.Name, d.TargetIP);
      });
    }
  }  // the jthreads join here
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
