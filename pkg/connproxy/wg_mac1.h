// The mac1 field of WireGuard handshake messages. A handshake initiation or
// response carries, 32 bytes before its end, a 16-byte keyed BLAKE2s of the
// message up to that field, keyed by BLAKE2s-256("mac1----" || the receiver's
// public key). Whoever knows the receiver's public key can make it, so it
// proves nothing about the sender; but a datagram without it is certainly
// not a handshake for this node, and the proxy opens no entry for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace palvenor::connproxy {

using WGPublicKey = std::array<uint8_t, 32>;
using Mac1 = std::array<uint8_t, 16>;

class Mac1Check {
 public:
  // For handshakes sent to the holder of public_key.
  explicit Mac1Check(const WGPublicKey& public_key);

  // The mac1 a handshake message of this length must carry (over the bytes
  // before the field); nullopt for anything but an initiation or response
  // of the right size, or when the hash is unavailable.
  std::optional<Mac1> Expected(std::span<const uint8_t> msg) const;
  // True for an initiation or response whose mac1 is right.
  bool Valid(std::span<const uint8_t> msg) const;

 private:
  std::array<uint8_t, 32> key_{};
  bool ok_ = false;
};

}  // namespace palvenor::connproxy
