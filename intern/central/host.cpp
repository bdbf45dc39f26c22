#include "intern/central/host.h"

#include "intern/common/hooks.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/reach.h"
#include "intern/console/files.h"

namespace palvenor::central {
namespace {

Host Defaults() {
  Host h;
  h.outbound_ip = [] { return hostnet::GetAddressOutbound(); };
  h.hostname = [] { return hostnet::GetHostname(); };
  h.default_gateway = [] { return hostnet::GetDefaultGateway(); };
  h.proxy_port = [] { return 0; };
  h.wg_local_endpoint = [](const std::string&) { return std::string(); };
  h.scan_ports = [](const std::string& host, const std::vector<int>& ports) { return console::ScanPorts(host, ports); };
  h.ping = [](const std::string& host) {
    auto r = hostnet::PingFast(host);
    return r && *r;
  };
  return h;
}

}  // namespace

Host WithHostDefaults(Host host) {
  const Host d = Defaults();
  FillUnsetHooks(host, d, &Host::outbound_ip, &Host::hostname, &Host::default_gateway, &Host::proxy_port,
                 &Host::wg_local_endpoint, &Host::scan_ports, &Host::ping);
  return host;
}

}  // namespace palvenor::central
