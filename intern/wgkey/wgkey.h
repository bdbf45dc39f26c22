// WireGuard keys: Curve25519 key pairs in WireGuard's form (32 random bytes,
// clamped) and their standard base64 text (44 characters ending in "=").
//
// A private key is a secret: never log it or put it in an error text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::wgkey {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key private_key;
  Key public_key;
};

// 32 bytes from the kernel's cryptographic source, clamped as Curve25519
// private keys are.
Result<Key> GeneratePrivateKey();
// The Curve25519 public key of a private key.
Result<Key> PublicKey(const Key& private_key);
// A new private key and its public key.
Result<KeyPair> GenerateKeyPair();

// Standard base64 (with padding) of a key.
std::string ToBase64(const Key& key);
// A key from its base64 text; "invalid key: ..." when it is not 32 bytes of
// standard base64. The error never quotes the text.
Result<Key> ParseBase64(std::string_view text);

}  // namespace palvenor::wgkey
