// IP addresses, prefixes and address:port pairs as values.
//
// Everything from outside (the central service, peers, the hub, the LAN,
// local callers) that names an address is parsed into these types first and
// printed back in canonical form before it reaches a host command or a URL.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (zero) address
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(uint32_t host_order);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);

  // Dotted IPv4 or IPv6 text (no zone, no brackets, no leading zeros).
  static Result<IPAddr> Parse(std::string_view text);
  static std::optional<IPAddr> TryParse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped one, else itself.
  IPAddr Unmap() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  uint32_t V4Uint() const;  // host order; 0 for IPv6
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }  // IPv4 in the first 4

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;   // 169.254/16, fe80::/10
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  std::string String() const;  // "" for the invalid address

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  uint8_t family_ = 0;  // 0, 4 or 6
  std::array<uint8_t, 16> bytes_{};
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr addr, int bits) : addr_(addr), bits_(bits) {}
  // "a.b.c.d/n" or "v6/n".
  static Result<IPPrefix> Parse(std::string_view text);

  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  IPAddr addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with host bits cleared.
  IPPrefix Masked() const;
  bool Contains(IPAddr ip) const;
  bool Overlaps(const IPPrefix& other) const;
  // Covers every address of its family (0.0.0.0/0, ::/0).
  bool IsDefaultRoute() const { return valid() && bits_ == 0; }
  bool IsSingleIP() const { return valid() && bits_ == addr_.BitLen(); }

  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(addr), port_(port) {}
  // "a.b.c.d:port" or "[v6]:port".
  static Result<AddrPort> Parse(std::string_view text);

  bool valid() const { return addr_.valid(); }
  IPAddr addr() const { return addr_; }
  uint16_t port() const { return port_; }
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// Splits "host:port" or "[host]:port" into its parts (host without
// brackets); the port text is not checked beyond being present.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);
// "host:port", bracketing hosts that contain ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port 0..65535.
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace palvenor
