// libFuzzer target for host texts the agent reads and for the address texts
// that reach host commands: the kernel's ARP table, address lists and
// prefixes, route destinations, interface names and gateways.
//
// Checks: nothing crashes; every parsed network prints to a text that
// parses back to the same network, and canonical forms are fixed points.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "intern/hostnet/addrlist.h"
#include "intern/hostnet/arp.h"
#include "intern/hostnet/hostargs.h"

using namespace palvenor;
using namespace palvenor::hostnet;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

void CheckNet(const IPNet& net) {
  if (!net.valid()) return;
  auto back = ParseCIDRtoIPNet(net.String());
  FUZZ_CHECK(back.has_value() && *back == net);
}

template <class F>
void CheckCanonical(F canonical, std::string_view text) {
  auto once = canonical(text);
  if (!once) return;
  auto twice = canonical(*once);
  FUZZ_CHECK(twice.has_value() && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream arp(text);
  for (const auto& e : ParseArpTable(arp)) FUZZ_CHECK(!e.ip.empty() && !e.mac.empty());
  for (const auto& net : ParseIPList(text)) CheckNet(net);
  if (auto net = ParseCIDRtoIPNet(text)) CheckNet(*net);
  CheckNet(ParseIPNet(text));
  (void)IsIPOrCIDR(text);
  (void)IsRFC1918(text);
  (void)RouteDestHost(text);
  CheckCanonical(CanonicalIfaceName, text);
  CheckCanonical(CanonicalRouteDest, text);
  CheckCanonical(CanonicalGateway, text);
  return 0;
}
