#include "intern/wgkey/wgkey.h"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>

#include "intern/common/random.h"

namespace palvenor::wgkey {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
}  // namespace

Result<Key> GeneratePrivateKey() {
  Key k{};
  if (auto st = SecureRandomBytes(std::as_writable_bytes(std::span(k))); !st) {
    return Fail(Wrap("generate private key", st.error()));
  }
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Result<Key> PublicKey(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return Fail("derive public key: cannot load private key");
  Key pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail("derive public key: cannot read public key");
  }
  return pub;
}

Result<KeyPair> GenerateKeyPair() {
  auto priv = GeneratePrivateKey();
  if (!priv) return Fail(priv.error());
  auto pub = PublicKey(*priv);
  if (!pub) return Fail(pub.error());
  return KeyPair{*priv, *pub};
}

std::string ToBase64(const Key& key) {
  unsigned char out[45];
  int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

Result<Key> ParseBase64(std::string_view text) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') {
    return Fail("invalid key: want 44 characters of base64");
  }
  unsigned char out[33];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as data: 44 characters give 33 bytes.
  if (n != 33) return Fail("invalid key: not base64");
  Key k{};
  std::copy(out, out + 32, k.begin());
  // Reject non-canonical texts (stray bits in the last character).
  if (ToBase64(k) != text) return Fail("invalid key: not canonical base64");
  return k;
}

}  // namespace palvenor::wgkey
