/*
 * Computes and checks the keyed BLAKE2s tag that handshake messages carry near their end. The
 * constructor derives the key once; Expected recomputes the tag for a message, and Valid compares
 * it with the bytes received. When libcrypto fails at one of these steps there is no tag to
 * compare, so Valid answers false.
 */
#include "pkg/connproxy/wg_mac1.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {
namespace {

constexpr char kLabel[] = "mac1----";
constexpr size_t kMacTail = 32;  // mac1 then mac2, 16 bytes each, at the end

bool HandshakeShape(std::span<const uint8_t> msg) {
  if (msg.size() < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) return false;
  return (msg[0] == kWGHandshakeInitiation && msg.size() == kWGInitiationSize) ||
         (msg[0] == kWGHandshakeResponse && msg.size() == kWGResponseSize);
}

// The MAC algorithm, fetched once for the process.
EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

}  // namespace

Mac1Check::Mac1Check(const WGPublicKey& public_key) {
  // sizeof counts the label's terminating zero, hence the - 1: 8 label bytes and 32 key bytes make
  // 40 bytes to hash.
  std::array<uint8_t, sizeof kLabel - 1 + 32> in{};
  std::memcpy(in.data(), kLabel, sizeof kLabel - 1);
  std::memcpy(in.data() + sizeof kLabel - 1, public_key.data(), public_key.size());
  unsigned int len = 0;
  ok_ = EVP_Digest(in.data(), in.size(), key_.data(), &len, EVP_blake2s256(), nullptr) == 1 && len == key_.size();
}

std::optional<Mac1> Mac1Check::Expected(std::span<const uint8_t> msg) const {
  // The shape test must come before the hashing: it admits only 148 or 92 bytes, so subtracting
  // kMacTail cannot wrap. An initiation is hashed over its first 116 bytes, a response over its
  // first 60.
  if (!ok_ || !HandshakeShape(msg) || Blake2sMac() == nullptr) return std::nullopt;
  // One context per task, keyed again for each message: nothing is
  // allocated per datagram on the receive path.
  thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(Blake2sMac()),
                                                                              EVP_MAC_CTX_free);
  if (!ctx) return std::nullopt;
  // Asks for 16 bytes, as BLAKE2s gives 32 by default. The length goes into the hash itself, so
  // cutting a 32-byte result would give a different tag.
  size_t out_size = Mac1{}.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
  Mac1 out{};
  size_t got = 0;
  if (EVP_MAC_init(ctx.get(), key_.data(), key_.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), msg.data(), msg.size() - kMacTail) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &got, out.size()) != 1 || got != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool Mac1Check::Valid(std::span<const uint8_t> msg) const {
  auto want = Expected(msg);
  if (!want) return false;
  return CRYPTO_memcmp(want->data(), msg.data() + msg.size() - kMacTail, want->size()) == 0;
}

}  // namespace palvenor::connproxy
