/*
 * Builds the file locations from one root and publishes them through an atomic pointer, so
 * GetPaths takes no lock. The first use of that pointer builds the value from PALVENOR_ROOT;
 * SetPathsRoot swaps in a whole new value and leaves the published one unchanged. A reference
 * taken before a swap therefore stays valid but goes on showing the old root. The WireGuard
 * interface name is separate state with its own mutex.
 */
#include "intern/paths/paths.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace palvenor::paths {
namespace {

std::atomic<const Paths*>& Current() {
  // Replaced values are never freed: a reference handed out earlier stays
  // valid for the life of the process.
  static std::atomic<const Paths*> current{[] {
    const char* env = std::getenv("PALVENOR_ROOT");
    // An unset variable counts as the empty root, because a null pointer must not reach the
    // string_view parameter.
    return new Paths(Paths::ForRoot(env != nullptr ? env : ""));
  }()};
  return current;
}

std::mutex& WgMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold WgMutex while they use the reference. The string is never destroyed, so it outlasts
// static destruction at exit.
std::string& WgName() {
  static std::string* name = new std::string(DefaultWgInterface);
  return *name;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of white space alone ends here, since substr would throw on npos.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: two blanks, 1.3.3 and a line end give b = 2 and e
  // = 6, so 5 characters.
  return std::string(s.substr(b, e - b + 1));
}

std::string Paths::Under(std::string_view absolute) const { return root + std::string(absolute); }

Paths Paths::ForRoot(std::string_view root_in) {
  Paths p;
  std::string root(root_in);
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Under reads root, so it is set before the first call; the directories likewise come before the
  // files built on them.
  p.root = root;
  p.ConfigDir = p.Under("/etc/palvenor");
  p.LogDir = p.Under("/var/log/palvenor");
  p.TempDir = p.Under("/tmp");
  p.ConfigFile = p.ConfigDir + "/config.json";
  p.PeerStateFile = p.ConfigDir + "/peer-state.json";
  p.AlertsFile = p.ConfigDir + "/alerts.json";
  p.ProxyStateFile = p.ConfigDir + "/proxy-state.json";
  p.VDevicesFile = p.ConfigDir + "/vdevices.json";
  p.DevicesFile = p.ConfigDir + "/devices.json";
  p.HostPrefsFile = p.ConfigDir + "/host-prefs.json";
  p.ScanCacheFile = p.ConfigDir + "/scan-cache.json";
  p.LogFile = p.LogDir + "/palvenor.log";
  p.AgentSocket = p.TempDir + "/palvenor-agent.sock";
  p.ClientSocket = p.TempDir + "/palvenor-client.sock";
  p.UILogFile = p.TempDir + "/palvenor-ui.log";
  p.UILockFile = p.TempDir + "/palvenor.lock";
  p.FstabFile = p.Under("/etc/fstab");
  p.SystemGuidFile = p.Under("/etc/system.guid");
  p.SysctlDropIn = p.Under("/etc/sysctl.d/90-palvenor.conf");
  p.UpgradeCacheDir = p.Under("/var/cache/palvenor/upgrade");
  p.WireguardRunDir = p.Under("/var/run/wireguard");
  p.SystemdUnitFile = p.Under("/etc/systemd/system/palvenor.service");
  return p;
}

const Paths& GetPaths() { return *Current().load(); }

void SetPathsRoot(std::string_view root) {
  // Earlier values stay reachable (and valid) for the life of the process.
  static std::mutex mu;
  static std::vector<const Paths*>* retired = new std::vector<const Paths*>;
  std::lock_guard lock(mu);
  // If no path has been read yet, Current() first builds the value from PALVENOR_ROOT, and that
  // one is retired at once.
  retired->push_back(Current().exchange(new Paths(Paths::ForRoot(root))));
}

// Returns a copy, because a reference would outlive the lock and race with SetWgInterfaceName.
std::string WgInterface() {
  std::lock_guard lock(WgMutex());
  const std::string& name = WgName();
  return name.empty() ? std::string(DefaultWgInterface) : name;
}

void SetWgInterfaceName(std::string_view name) {
  std::lock_guard lock(WgMutex());
  WgName() = std::string(name);
}

}  // namespace palvenor::paths
