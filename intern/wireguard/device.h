// The WireGuard device as the agent reads and writes it, and the control
// interface that does so.
//
// Two backends serve the same interface: the userspace program's text
// control socket and the kernel's generic netlink family. Which one serves a
// device is decided per call by its name (see control.h). Every operation
// opens its own connection and closes it before returning, on every path.
//
// Private and preshared keys live in these records; never log them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"
#include "intern/common/netaddr.h"
#include "intern/common/time.h"
#include "intern/wgkey/wgkey.h"

namespace palvenor::wireguard {

// The device speaks in WireGuard keys.
using wgkey::Key;

// One peer as the device reports it.
struct DevicePeer {
  Key public_key;
  Key preshared_key;
  AddrPort endpoint;  // invalid when unknown
  std::chrono::seconds persistent_keepalive{0};
  Time last_handshake;  // the zero time when there was none
  uint64_t receive_bytes = 0;
  uint64_t transmit_bytes = 0;
  std::vector<IPPrefix> allowed_ips;
  int protocol_version = 0;
};

// The device and its peers.
struct Device {
  std::string name;
  std::string type;  // "userspace" or "kernel"
  Key private_key;
  Key public_key;  // derived from private_key; zero when there is none
  int listen_port = 0;
  uint32_t firewall_mark = 0;
  std::vector<DevicePeer> peers;
};

// One peer of a configuration write.
struct PeerConfig {
  Key public_key;
  bool remove = false;       // remove the peer
  bool update_only = false;  // change the peer only when it exists
  std::optional<Key> preshared_key;
  std::optional<AddrPort> endpoint;
  std::optional<std::chrono::seconds> persistent_keepalive;
  bool replace_allowed_ips = false;  // replace rather than add to the list
  std::vector<IPPrefix> allowed_ips;
};

// A configuration write: unset fields stay as they are.
struct DeviceConfig {
  std::optional<Key> private_key;
  std::optional<int> listen_port;
  std::optional<uint32_t> firewall_mark;
  bool replace_peers = false;  // drop every peer not listed
  std::vector<PeerConfig> peers;
};

// A WireGuard control backend.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Device> GetDevice(std::string_view name) = 0;
  virtual Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) = 0;
  // Whether the device answers at all: by reading it, unless the client
  // has a cheaper way to ask (the host's control does, without reading a
  // single peer).
  virtual bool DeviceAnswers(std::string_view name) { return GetDevice(name).has_value(); }
};

// Checks the values of a configuration write before any is sent: keepalive
// 0..65535 s, listen port 0..65535, a prefix length in range.
Status ValidateConfig(const DeviceConfig& cfg);

}  // namespace palvenor::wireguard
