// Fixed places of the system on the host, the build strings and the name of
// the WireGuard interface.
//
// Every file location the programs use comes from one Paths value. The real
// system uses the root "/" (no prefix); tests and the demo give another root
// so that nothing touches the host's /etc, /var or /tmp. The root is taken
// from PALVENOR_ROOT when the process starts, or set with SetPathsRoot
// before anything reads a path.
#pragma once

#include <string>
#include <string_view>

namespace palvenor::paths {

inline constexpr std::string_view DefaultWgInterface = "pwg0";

struct Paths {
  std::string root;  // "" for the real system

  std::string ConfigDir;       // /etc/palvenor
  std::string LogDir;          // /var/log/palvenor
  std::string TempDir;         // /tmp
  std::string ConfigFile;      // /etc/palvenor/config.json
  std::string PeerStateFile;   // /etc/palvenor/peer-state.json
  std::string AlertsFile;      // /etc/palvenor/alerts.json
  std::string ProxyStateFile;  // /etc/palvenor/proxy-state.json
  std::string VDevicesFile;    // /etc/palvenor/vdevices.json
  std::string DevicesFile;     // /etc/palvenor/devices.json (older name, moved once)
  std::string HostPrefsFile;   // /etc/palvenor/host-prefs.json
  std::string ScanCacheFile;   // /etc/palvenor/scan-cache.json
  std::string LogFile;         // /var/log/palvenor/palvenor.log
  std::string AgentSocket;     // /tmp/palvenor-agent.sock
  std::string ClientSocket;    // /tmp/palvenor-client.sock
  std::string UILogFile;       // /tmp/palvenor-ui.log
  std::string UILockFile;      // /tmp/palvenor.lock
  std::string FstabFile;       // /etc/fstab
  std::string SystemGuidFile;  // /etc/system.guid
  std::string SysctlDropIn;    // /etc/sysctl.d/90-palvenor.conf
  std::string UpgradeCacheDir; // /var/cache/palvenor/upgrade
  std::string WireguardRunDir; // /var/run/wireguard (userspace control sockets)
  std::string SystemdUnitFile; // /etc/systemd/system/palvenor.service

  // The locations under root ("" or "/" give the real system's paths).
  static Paths ForRoot(std::string_view root);
  // A path of the real system moved under this root.
  std::string Under(std::string_view absolute) const;
};

// The process-wide locations.
const Paths& GetPaths();
// Moves every location under root. Call before other code reads a path;
// used by tests and the demo.
void SetPathsRoot(std::string_view root);

// Build strings, trimmed of surrounding white space.
const std::string& Version();   // "1.3.3"
const std::string& Build();     // yymmdd.hhmm
const std::string& NodeType();  // "Client" or "Kestrova"
bool IsKestrova();

// The current WireGuard interface name ("pwg0" when unset).
std::string WgInterface();
// The daemon assigns the interface name once at start-up.
void SetWgInterfaceName(std::string_view name);

// Trims blanks, tabs and line ends from both ends.
std::string TrimSpace(std::string_view s);

}  // namespace palvenor::paths
