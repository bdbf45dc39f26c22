// The stores and long-lived services one agent owns: its configuration
// manager, the peer-state, test-mode, virtual-device, alert and
// application-state stores, the proxy owner, the alert sender, the
// signalling channel. The pass, its steps and the RPC
// methods reach them through the agent that holds them; nothing else makes
// them.
#pragma once

#include <memory>

namespace palvenor::config {
class ConfigManager;
}
namespace palvenor::stores {
class PeerStateManager;
class TestModeManager;
class DevicesManager;
class AlertStatus;
class AppStateManager;
}  // namespace palvenor::stores
namespace palvenor::proxyowner {
class ProxyOwner;
}
namespace palvenor::alerts {
class AlertSender;
}
namespace palvenor::signal {
class Channel;
}

namespace palvenor::agent {

struct AgentStores {
  std::shared_ptr<config::ConfigManager> config;
  std::shared_ptr<stores::PeerStateManager> peer_states;
  std::shared_ptr<stores::TestModeManager> test_modes;
  std::shared_ptr<stores::DevicesManager> devices;
  std::shared_ptr<stores::AlertStatus> alerts;
  std::shared_ptr<stores::AppStateManager> app_state;
  // On config and peer_states.
  std::shared_ptr<proxyowner::ProxyOwner> proxy_owner;
  // On config's snapshot.
  std::shared_ptr<alerts::AlertSender> alert_sender;
  // On config, peer_states, test_modes and devices.
  std::shared_ptr<signal::Channel> signal_channel;
};

// stores with every unset member made on the files of paths::GetPaths()
// (its root override in tests): the configuration manager in the daemon
// role (which, as root, writes a missing config.json from defaults), the
// file-backed stores loaded (a missing peer-state or alerts file is written
// whole before this returns), the rest empty. Members that depend on others
// are made on the members of the result.
AgentStores CompleteStores(AgentStores stores);

// Puts the last change of the stores that save in the background on disk
// (the peer states and the alerts); for the end of a stop.
void FlushStores(const AgentStores& stores);

}  // namespace palvenor::agent
