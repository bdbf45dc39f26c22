/*
 * Reduces an endpoint text to a literal address and tests that against ranges that mean nothing
 * outside their own network. Mapped IPv6 forms are unwrapped first, so the IPv4 ranges cover both
 * spellings.
 */
#include "pkg/endpoint/endpoint.h"

namespace palvenor::endpoint {

namespace {

std::optional<IPAddr> ParseHost(std::string_view host) {
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  auto ip = IPAddr::TryParse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

const IPPrefix& SharedAddressSpace() {
  static const IPPrefix cgnat = *IPPrefix::Parse("100.64.0.0/10");
  return cgnat;
}

}  // namespace

std::optional<IPAddr> HostIP(std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  if (auto parts = SplitHostPort(endpoint)) return ParseHost(parts->first);
  return ParseHost(endpoint);
}

bool IsUndialable(std::string_view text) {
  auto ip = HostIP(text);
  if (!ip) return false;
  if (ip->IsLoopback() || ip->IsPrivate() || ip->IsLinkLocalUnicast()) return true;
  if (ip->Is4()) {
    if ((ip->V4Uint() & 0xFFFFFF00u) == 0xE0000000u) return true;  // 224.0.0.0/24
    return SharedAddressSpace().Contains(*ip);
  }
  const auto& b = ip->bytes();
  // The low half of the second byte is the scope; the high half holds flags and is masked off, so
  // ff12::1 matches like ff02::1.
  return b[0] == 0xFF && (b[1] & 0x0F) == 0x02;  // link-local scope multicast
}

}  // namespace palvenor::endpoint
