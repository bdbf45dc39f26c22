/*
 * Converts 32-byte WireGuard keys from and to raw bytes, base64 and hex, and makes X25519 key
 * pairs with OpenSSL. The readers check their input before a Key is built, and their errors leave
 * out the text they were given. FromCanonicalBase64 relies on FromBase64 and on encoding the
 * result again, while GenerateKeyPair joins GeneratePrivate and PublicKey.
 */
#include "intern/wgkey/wgkey.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "intern/common/random.h"

namespace palvenor::wgkey {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
}  // namespace

Result<Key> Key::FromBytes(const void* data, size_t len) {
  if (len != kLen) return Failf("wrong key length {} (want {})", len, kLen);
  std::array<uint8_t, kLen> b{};
  std::memcpy(b.data(), data, kLen);
  return Key(b);
}

Result<Key> Key::FromBase64(std::string_view text) {
  // 32 bytes are 44 characters of base64 ending in one "=".
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return Fail("invalid key: not 32 bytes of base64");
  // 44 characters are 11 groups of 4, each decoded to 3 bytes, which makes 33. The last byte only
  // stands for the padding, and FromBytes leaves it out.
  uint8_t out[33] = {};
  // EVP_DecodeBlock counts the padding as data: 44 characters give 33 bytes.
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n != 33) return Fail("invalid key: not 32 bytes of base64");
  return FromBytes(out, kLen);
}

Result<Key> Key::FromCanonicalBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') {
    return Fail("invalid key: want 44 characters of base64");
  }
  // 43 characters carry 258 bits, two more than a key needs. Endings "Gs=" and "Gt=" differ only
  // in those spare bits and give the same key, so encoding it again exposes the second one.
  auto k = FromBase64(text);
  if (!k) return Fail("invalid key: not base64");
  // Reject non-canonical texts (stray bits in the last character).
  if (k->Base64() != text) return Fail("invalid key: not canonical base64");
  return k;
}

Result<Key> Key::FromHex(std::string_view text) {
  if (text.size() != kLen * 2) return Fail("invalid key: not 32 bytes of hex");
  std::array<uint8_t, kLen> b{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kLen; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    // The -1 for a bad digit must be caught before the shift below, which would turn it into an
    // ordinary byte.
    if (hi < 0 || lo < 0) return Fail("invalid key: not 32 bytes of hex");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Key(b);
}

Key Key::GeneratePrivate() {
  std::array<uint8_t, kLen> b{};
  // getrandom on a running kernel does not fail; a key from anything less
  // than the cryptographic source must never be made.
  if (!SecureRandomBytes(std::as_writable_bytes(std::span(b)))) std::abort();
  // Clears the low three bits, making the scalar a multiple of 8.
  b[0] &= 248;
  // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
  return Key(b);
}

Result<Key> Key::PublicKey() const {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_.data(), kLen));
  if (!pkey) return Fail("derive public key");
  std::array<uint8_t, kLen> pub{};
  size_t len = kLen;
  // len goes in as the buffer's size and comes back as the number of bytes written, hence the
  // second check.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kLen) {
    return Fail("derive public key");
  }
  return Key(pub);
}

std::string Key::Base64() const {
  // EVP_EncodeBlock also writes a terminating zero after the 44 characters.
  unsigned char out[45] = {};
  EVP_EncodeBlock(out, bytes_.data(), kLen);
  return std::string(reinterpret_cast<char*>(out), 44);
}

std::string Key::Hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kLen * 2);
  for (uint8_t b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool Key::IsZero() const {
  uint8_t acc = 0;
  // Reads every byte with no early exit, which keeps the time independent of the key.
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

Result<KeyPair> GenerateKeyPair() {
  Key priv = Key::GeneratePrivate();
  auto pub = priv.PublicKey();
  if (!pub) return Fail(pub.error());
  return KeyPair{priv, *pub};
}

}  // namespace palvenor::wgkey
