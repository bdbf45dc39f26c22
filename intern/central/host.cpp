#include "intern/central/host.h"

#include <mutex>

#include "intern/netwk/hostaddr.h"
#include "intern/netwk/reach.h"
#include "intern/console/files.h"

namespace palvenor::central {
namespace {

Host Defaults() {
  Host h;
  h.outbound_ip = [] { return netwk::GetAddressOutbound(); };
  h.hostname = [] { return netwk::GetHostname(); };
  h.default_gateway = [] { return netwk::GetDefaultGateway(); };
  h.proxy_port = [] { return 0; };
  h.wg_local_endpoint = [](const std::string&) { return std::string(); };
  h.scan_ports = [](const std::string& host, const std::vector<int>& ports) { return console::ScanPorts(host, ports); };
  h.ping = [](const std::string& host) {
    auto r = netwk::PingFast(host);
    return r && *r;
  };
  return h;
}

std::mutex g_mu;
Host g_host = Defaults();

}  // namespace

void SetHost(Host host) {
  Host d = Defaults();
  if (!host.outbound_ip) host.outbound_ip = d.outbound_ip;
  if (!host.hostname) host.hostname = d.hostname;
  if (!host.default_gateway) host.default_gateway = d.default_gateway;
  if (!host.proxy_port) host.proxy_port = d.proxy_port;
  if (!host.wg_local_endpoint) host.wg_local_endpoint = d.wg_local_endpoint;
  if (!host.scan_ports) host.scan_ports = d.scan_ports;
  if (!host.ping) host.ping = d.ping;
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
