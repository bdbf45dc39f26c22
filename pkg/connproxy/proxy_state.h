// The proxy state record (which loopback port each peer had, kept across
// restarts so WireGuard's peer endpoints stay valid) and the status rows of
// the proxy's entry table.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::connproxy {

inline constexpr int kProxyStateVersion = 1;

struct SavedPeer {
  bool cloaked = false;
  int local_port = 0;  // "localPort", left out when 0
  std::string guid;    // left out when empty
  std::string name;    // left out when empty
  bool operator==(const SavedPeer&) const = default;
};

struct ProxyState {
  int version = kProxyStateVersion;
  std::string node_id;     // "nodeID", left out when empty
  bool self_cloak = false;  // "selfCloak", left out when false
  std::map<std::string, SavedPeer, std::less<>> peers;  // entry key -> entry; written in key order
  bool operator==(const ProxyState&) const = default;
};

// Indented (two blanks) JSON text of the record, ending with a line feed:
// the content of proxy-state.json.
std::string EncodeProxyState(const ProxyState& s);
// Reads a saved record. Unknown keys are ignored so files written by other
// versions stay readable; a value of the wrong type is an error.
Result<ProxyState> DecodeProxyState(std::string_view text);

// One row of the status view.
struct PeerStatus {
  int local_port = 0;
  std::string endpoint;
  std::string guid;
  std::string name;
  bool cloaked = false;
  bool registered = false;
  std::string last_seen;     // whole seconds, "1m5s"
  std::string observed;      // left out when empty
  std::string observed_age;  // left out when empty
};
// Compact JSON object of one row, keys in the record's order.
std::string PeerStatusJSON(const PeerStatus& s);

}  // namespace palvenor::connproxy
