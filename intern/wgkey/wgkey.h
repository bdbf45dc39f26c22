// WireGuard keys: Curve25519 key pairs in WireGuard's form (32 random bytes,
// clamped), shown as standard base64 (44 characters ending in "=") and
// written to the userspace control socket as hex.
//
// A private key is a secret: never log it or put it in an error text. No
// error text here quotes the text it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::wgkey {

class Key {
 public:
  static constexpr size_t kLen = 32;

  Key() = default;
  explicit Key(const std::array<uint8_t, kLen>& bytes) : bytes_(bytes) {}

  // A key from its base64 text: 44 characters ending in one "=". Stray bits
  // in the last character are ignored, as the device tools ignore them.
  static Result<Key> FromBase64(std::string_view text);
  // Like FromBase64, but the text must also be the canonical form of the key
  // (the one Base64() prints back).
  static Result<Key> FromCanonicalBase64(std::string_view text);
  static Result<Key> FromHex(std::string_view text);
  static Result<Key> FromBytes(const void* data, size_t len);
  // A fresh private key: 32 bytes from the kernel's cryptographic source,
  // clamped as Curve25519 scalars are.
  static Key GeneratePrivate();

  // The Curve25519 public key of this private key.
  Result<Key> PublicKey() const;

  std::string Base64() const;
  std::string Hex() const;
  // Whether all bytes are zero; the time taken does not depend on the bytes.
  bool IsZero() const;
  const std::array<uint8_t, kLen>& bytes() const { return bytes_; }

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::array<uint8_t, kLen> bytes_{};
};

struct KeyPair {
  Key private_key;
  Key public_key;
};

// A new private key and its public key.
Result<KeyPair> GenerateKeyPair();

}  // namespace palvenor::wgkey
