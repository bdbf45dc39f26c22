// WireGuard keys: 32 bytes, shown as base64 and written to the userspace
// control socket as hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::wireguard {

class Key {
 public:
  static constexpr size_t kLen = 32;

  Key() = default;
  explicit Key(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}

  static Result<Key> FromBase64(std::string_view text);
  static Result<Key> FromHex(std::string_view text);
  static Result<Key> FromBytes(const void* data, size_t len);
  // A fresh private key (clamped Curve25519 scalar).
  static Key GeneratePrivate();

  // The public key of this private key.
  Result<Key> PublicKey() const;

  std::string Base64() const;
  std::string Hex() const;
  bool IsZero() const;
  const std::array<uint8_t, kLen>& bytes() const { return bytes_; }

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::array<uint8_t, kLen> bytes_{};
};

}  // namespace palvenor::wireguard
