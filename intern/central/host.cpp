/*
 * Completes a partly filled Host with functions that ask the machine itself, or answer "nothing"
 * where no proxy or WireGuard is known. WithHostDefaults builds a full default set on each call,
 * then copies over what the caller left unset.
 */
#include "intern/central/host.h"

#include <memory>

#include "intern/central/answer_memo.h"
#include "intern/central/self_ports.h"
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
  // The closure owns the cache through a shared pointer, so copies of this function share one
  // SelfPorts and its remembered answer.
  h.self_ports = [cache = std::make_shared<SelfPorts>()](std::string_view tunnel_ip,
                                                          const std::vector<int>& candidates) {
    return cache->advertisedSelfPorts(tunnel_ip, candidates);
  };
  h.answer_memo = std::make_shared<AnswerMemo>();
  return h;
}

}  // namespace

Host WithHostDefaults(Host host) {
  const Host d = Defaults();
  // A member added to Host must be listed here too, or it stays unset.
  FillUnsetHooks(host, d, &Host::outbound_ip, &Host::hostname, &Host::default_gateway, &Host::proxy_port,
                 &Host::wg_local_endpoint, &Host::scan_ports, &Host::ping, &Host::self_ports, &Host::answer_memo);
  return host;
}

}  // namespace palvenor::central
