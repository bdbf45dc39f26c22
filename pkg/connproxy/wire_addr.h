// A peer's wire address (IPv4 and port) packed into 64 bits, so that the
// data path can keep it in a plain atomic and use it as a binary map key.
// The public socket is IPv4 only, so every wire address is IPv4.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvenor::connproxy {

class WireAddr {
 public:
  WireAddr() = default;
  // ip in host byte order.
  WireAddr(uint32_t ip, uint16_t port) : bits_(kValid | uint64_t{ip} << 16 | port) {}
  static WireAddr FromBits(uint64_t bits) {
    WireAddr a;
    a.bits_ = bits;
    return a;
  }
  static WireAddr FromSockaddr(const sockaddr_in& sa);
  // A numeric "a.b.c.d:port"; nullopt for anything else.
  static std::optional<WireAddr> Parse(std::string_view text);
  // Parse, or a host name looked up for IPv4 ("host:port").
  static std::optional<WireAddr> Resolve(std::string_view text);

  bool valid() const { return (bits_ & kValid) != 0; }
  uint64_t bits() const { return bits_; }
  uint32_t ip() const { return static_cast<uint32_t>(bits_ >> 16); }
  uint16_t port() const { return static_cast<uint16_t>(bits_); }
  sockaddr_in ToSockaddr() const;

  // "a.b.c.d:port", the entry key; "" when not valid.
  std::string String() const;
  // "a.b.c.d".
  std::string IPString() const;

  friend bool operator==(WireAddr a, WireAddr b) { return a.bits_ == b.bits_; }

 private:
  static constexpr uint64_t kValid = uint64_t{1} << 48;
  uint64_t bits_ = 0;
};

}  // namespace palvenor::connproxy
