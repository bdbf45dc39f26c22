#include "intern/central/host.h"

#include <mutex>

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

std::mutex g_mu;
Host g_host = Defaults();

}  // namespace

void SetHost(Host host) {
  Host d = Defaults();
  FillUnsetHooks(host, d, &Host::outbound_ip, &Host::hostname, &Host::default_gateway, &Host::proxy_port,
                 &Host::wg_local_endpoint, &Host::scan_ports, &Host::ping);
  std::lock_guard lock(g_mu);
  g_host = std::move(host);
}

const Host& GetHost() {
  // Hooks are installed once at daemon start (or per test) before any
  // download runs; readers take no lock afterwards.
  return g_host;
}

void ResetHost() { SetHost(Host{}); }

}  // namespace palvenor::central
