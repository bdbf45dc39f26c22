/*
 * Parses text into addresses, prefixes and address:port pairs, classifies and compares them, and
 * prints them back. An address is a family (4, 6, or 0 when invalid) and 16 bytes, highest first;
 * the IPv4 constructors fill the first four and leave the rest zero, so comparing whole arrays is
 * correct for both families. Prefix comparisons first clear the host bits through Masked.
 * AddrPort::Parse runs SplitHostPort, IPAddr::Parse and ParsePort in turn and returns the first
 * error.
 */
#include "intern/common/netaddr.h"

#include <arpa/inet.h>

#include <charconv>

namespace palvenor {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.family_ = 4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::V4(uint32_t v) {
  // The highest byte comes first: 0x0a000001 gives 10.0.0.1.
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v));
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.family_ = 6;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IPAddr> IPAddr::TryParse(std::string_view text) {
  // 45 characters is the longest IPv6 text, one with a dotted IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    // inet_pton stores network order, while V4(uint32_t) takes host order.
    uint32_t v = ntohl(a4.s_addr);
    return V4(v);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), b.begin());
  return V6(b);
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (auto ip = TryParse(text)) return *ip;
  return Failf("ParseAddr({:?}): invalid IP address", std::string(text));
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

uint32_t IPAddr::V4Uint() const {
  if (!Is4()) return 0;
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) | bytes_[3];
}

bool IPAddr::IsUnspecified() const {
  if (!valid()) return false;
  for (int i = 0; i < BitLen() / 8; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::IsPrivate() const {
  if (Is4()) {
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 is 0x1f,
    // and 0x1f & 0xf0 is 16.
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  // Dropping the lowest bit lets both 0xfc and 0xfd match.
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // Ten bits are compared, so the second byte may run from 0x80 to 0xbf.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!valid() || IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocalUnicast()) return false;
  if (Is4() && V4Uint() == 0xffffffffu) return false;
  return true;
}

std::string IPAddr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!Is6()) return "";
  char buf[INET6_ADDRSTRLEN];
  in6_addr a6{};
  std::copy(bytes_.begin(), bytes_.end(), a6.s6_addr);
  if (inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return "";
  return buf;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Failf("netip.ParsePrefix({:?}): no '/'", std::string(text));
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return Failf("netip.ParsePrefix({:?}): {}", std::string(text), ip.error().text());
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character that is not a digit, so p must reach the end or "24x"
  // would pass as 24. A leading zero is refused as in "08", but "0" alone is valid.
  if (bits_text.empty() || ec != std::errc() || p != bits_text.data() + bits_text.size() ||
      (bits_text.size() > 1 && bits_text[0] == '0') || bits < 0 || bits > ip->BitLen()) {
    return Failf("netip.ParsePrefix({:?}): bad bits after slash: {:?}", std::string(text), std::string(bits_text));
  }
  return IPPrefix(*ip, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!valid()) return *this;
  auto b = addr_.bytes();
  int len = addr_.BitLen() / 8;
  for (int i = 0; i < len; ++i) {
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  IPAddr masked = addr_.Is4() ? IPAddr::V4(b[0], b[1], b[2], b[3]) : IPAddr::V6(b);
  return IPPrefix(masked, bits_);
}

bool IPPrefix::Contains(IPAddr ip) const {
  // The families must match, so an IPv4-mapped IPv6 address is not found in an IPv4 prefix unless
  // the caller unmaps it first.
  if (!valid() || !ip.valid() || ip.Is4() != addr_.Is4()) return false;
  return IPPrefix(ip, bits_).Masked().addr() == Masked().addr();
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!valid() || !other.valid() || addr_.Is4() != other.addr_.Is4()) return false;
  int bits = std::min(bits_, other.bits_);
  return IPPrefix(addr_, bits).Masked() == IPPrefix(other.addr_, bits).Masked();
}

std::string IPPrefix::String() const {
  if (!valid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  auto missing = [&] { return Failf("address {}: missing port in address", std::string(text)); };
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", std::string(text));
    if (close + 1 >= text.size() || text[close + 1] != ':') return missing();
    // In "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return missing();
  // The first and last colon differ, so there are several; without brackets the end of the host
  // would be ambiguous, as in "::1:80".
  if (text.find(':') != colon) return Failf("address {}: too many colons in address", std::string(text));
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The range is checked before the cast, which would otherwise turn 65536 into 0.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535) {
    return Failf("invalid port {:?}", std::string(text));
  }
  return static_cast<uint16_t>(v);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return Fail(parts.error());
  auto ip = IPAddr::Parse(parts->first);
  if (!ip) return Fail(ip.error());
  if (text[0] != '[' && ip->Is6()) return Failf("invalid ip:port {:?}: IPv6 needs brackets", std::string(text));
  auto port = ParsePort(parts->second);
  if (!port) return Fail(port.error());
  return AddrPort(*ip, *port);
}

std::string AddrPort::String() const {
  if (!valid()) return "invalid AddrPort";
  return JoinHostPort(addr_.String(), std::to_string(port_));
}

}  // namespace palvenor
