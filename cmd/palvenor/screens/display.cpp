#include "cmd/palvenor/screens/display.h"

#include <net/if.h>
#include <netdb.h>

#include "cmd/palvenor/screens/fetchers.h"
#include "intern/common/netaddr.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/hostaddr.h"

namespace palvenor::screens {

Result<std::string> GetIfIP(const std::string& iface) {
  if (iface.empty() || iface.size() >= IF_NAMESIZE || ::if_nametoindex(iface.c_str()) == 0) return std::string();
  auto addrs = hostnet::InterfaceAddrs(iface);
  if (!addrs) {
    logging::Errorf("cli", "{}", addrs.error());
    return Fail(addrs.error());
  }
  for (const auto& p : *addrs) {
    IPAddr ip = p.addr().Unmap();
    if (ip.Is4()) return ip.String();
  }
  return std::string();
}

std::string SelfSecureIP(const std::string& iface, const models::Config& cfg) {
  if (cfg.Wireguard.Self && !cfg.Wireguard.Self->SecureIP.empty()) return cfg.Wireguard.Self->SecureIP;
  return GetIfIP(iface).value_or("");
}

std::string ResolveProxyEndpoint(const std::string& endpoint, const std::map<std::string, std::string>& endpoints) {
  if (!endpoint.starts_with("127.")) return endpoint;
  auto split = SplitHostPort(endpoint);
  if (!split) return endpoint;
  auto it = endpoints.find(split->second);
  std::string resolved = it != endpoints.end() ? it->second : endpoint;
  auto parts = SplitHostPort(resolved);
  if (!parts) return resolved;
  if (IPAddr::TryParse(parts->first)) return resolved;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parts->first.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return resolved;
  char host[NI_MAXHOST];
  std::string out = resolved;
  if (::getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
    std::string h = host;
    out = h.find(':') != std::string::npos ? "[" + h + "]:" + parts->second : h + ":" + parts->second;
  }
  ::freeaddrinfo(found);
  return out;
}

models::Config GetConfigForDisplay(const Env& env) {
  if (auto cfg = GetConfigFromDaemon(*env.rpc)) return *std::move(cfg);
  return LocalConfig(env);
}

std::pair<std::string, std::string> SelfEndpointAndProxy(int64_t proxy_port, int listen_port,
                                                         const std::vector<std::string>& peer_endpoints) {
  bool fronted = false;
  for (const auto& ep : peer_endpoints) fronted = fronted || ep.starts_with("127.");
  if (!fronted) return {fmt::format("0.0.0.0:{}", listen_port), ""};
  int64_t self_port = proxy_port > 0 ? proxy_port : listen_port;
  return {fmt::format("0.0.0.0:{}", self_port), fmt::format("lo:{}", listen_port)};
}

std::string CountIEC(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{}B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace palvenor::screens
