// Small display helpers the WireGuard views share: the interface's IPv4
// address, this node's tunnel address, the self endpoint and proxy marker,
// the real endpoint behind a proxy loopback port, and byte counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/palvenor/screens/env.h"
#include "intern/common/error.h"
#include "intern/models/config.h"

namespace palvenor::screens {

// The first IPv4 address of the interface (an IPv4-mapped one counts); ""
// without an error when there is no such interface or no IPv4 address.
Result<std::string> GetIfIP(const std::string& iface);

// Self's SecureIP when set, else GetIfIP of the interface ("" on error).
std::string SelfSecureIP(const std::string& iface, const models::Config& cfg);

// An endpoint not on 127.x is returned as it is; a loopback one is replaced
// by the real endpoint the proxy maps its port to, with a host name looked
// up to its first address. Anything that cannot be split or looked up comes
// back unchanged.
std::string ResolveProxyEndpoint(const std::string& endpoint, const std::map<std::string, std::string>& endpoints);

// The daemon's configuration, else the local copy.
models::Config GetConfigForDisplay(const Env& env);

// (self endpoint, proxy marker) from the live device: without loopback peer
// endpoints ("0.0.0.0:<listen>", ""); with them ("0.0.0.0:<proxy port, or
// listen port when 0>", "lo:<listen>").
std::pair<std::string, std::string> SelfEndpointAndProxy(int64_t proxy_port, int listen_port,
                                                         const std::vector<std::string>& peer_endpoints);

// "1023B", "1.0K", "1.5K", "1.0M", ...
std::string CountIEC(int64_t bytes);

}  // namespace palvenor::screens
