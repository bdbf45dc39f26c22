// The agent's objects that the real connection operations work on: the
// live configuration, the peer-state store, the proxy owner and the
// signalling channel. The caller owns them; they outlive every operation
// made from them. A null member is absent: no configuration (an empty
// record), no stored states, no proxy, signalling never connected.
#pragma once

namespace palvenor::config {
class ConfigManager;
}
namespace palvenor::stores {
class PeerStateManager;
}
namespace palvenor::proxyowner {
class ProxyOwner;
}
namespace palvenor::signal {
class Channel;
}

namespace palvenor::connectivity {

struct Parts {
  config::ConfigManager* config = nullptr;
  stores::PeerStateManager* peer_states = nullptr;
  proxyowner::ProxyOwner* proxy_owner = nullptr;
  signal::Channel* signal = nullptr;
};

}  // namespace palvenor::connectivity
