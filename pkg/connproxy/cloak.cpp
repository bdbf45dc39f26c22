/*
 * Turns a key into a 4-byte mask and cloaks or uncloaks WireGuard messages in the caller's buffer.
 * Wrap masks first and then hands fixed-size messages to padPacket, so the padding stays unmasked
 * and Unwrap can compare its length byte directly. The codec's state is the mask and the pad
 * limit, both set at construction.
 */
#include "pkg/connproxy/cloak.h"

#include <openssl/sha.h>

#include <algorithm>

#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {

CloakMask MaskFromKey(std::string_view key) {
  if (key.empty()) return kFallbackMask;
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return MaskFromDigest(digest);
}

CloakMask MaskFromDigest(std::span<const uint8_t, 32> digest) {
  CloakMask mask = {digest[0], digest[1], digest[2], digest[3]};
  // A digest starting 72 00 00 00 fb, for example, gives 72 fb 00 00.
  if (mask[1] == 0 && mask[2] == 0 && mask[3] == 0) mask[1] = digest[4] != 0 ? digest[4] : 0xFF;
  return mask;
}

namespace {

// The pad length for a keepalive: uniform over 2..limit without the
// multiples of 16. With j = index + 2, the j-th positive number that is not a
// multiple of 16 is j + (j - 1) / 15.
size_t KeepalivePadLength(size_t limit) {
  // Counts 2..limit without the multiples of 16: limit 48 gives 48 - 3 - 1 = 44. The limit must be
  // at least 2, which padPacket checks first; 1 would leave no choice.
  size_t choices = limit - limit / kWGPaddingMultiple - 1;
  size_t j = static_cast<size_t>(FastUniform(choices)) + 2;
  return j + (j - 1) / 15;
}

}  // namespace

size_t padPacket(std::span<uint8_t> buf, size_t len, int max_pad, bool keepalive) {
  // Must come first, or buf.size() - len below would wrap around.
  if (len > buf.size()) return len;
  size_t limit = static_cast<size_t>(std::max(max_pad, 2));
  limit = std::min(limit, buf.size() - len);
  if (limit < 2) return len;
  size_t n = keepalive ? KeepalivePadLength(limit) : 2 + static_cast<size_t>(FastUniform(limit - 1));
  std::span<uint8_t> pad = buf.subspan(len, n);
  FastBytes(pad);
  // Written after FastBytes, which fills the whole pad and would overwrite the length.
  pad[0] = static_cast<uint8_t>(n);
  return len + n;
}

CloakCodec::CloakCodec(CloakMask mask, int max_pad) : mask_(mask), max_pad_(std::max(max_pad, 2)) {}

void CloakCodec::ApplyMask(std::span<uint8_t> frame) const {
  if (frame.size() < 4) return;
  frame[0] ^= mask_[0];
  frame[1] ^= mask_[1];
  frame[2] ^= mask_[2];
  frame[3] ^= mask_[3];
}

size_t CloakCodec::Wrap(std::span<uint8_t> buf, size_t len) const {
  len = std::min(len, buf.size());
  if (len < 4) return len;
  // Read before masking, which changes byte 0.
  uint8_t type = buf[0];
  ApplyMask(buf.first(len));
  bool handshake = type >= kWGHandshakeInitiation && type <= kWGCookieReply;
  bool keepalive = type == kWGTransportData && len == kWGKeepaliveSize;
  if (!handshake && !keepalive) return len;
  return padPacket(buf, len, max_pad_, keepalive);
}

size_t CloakCodec::Unwrap(std::span<uint8_t> frame) const {
  size_t len = frame.size();
  if (len < 4) return len;
  // XOR undoes itself, so the same call unmasks. The frame stays unmasked on every return below.
  ApplyMask(frame);
  uint8_t type = frame[0];
  size_t base = WGBaseLength(type);
  if (base == 0 || len <= base) return len;
  size_t pad = len - base;
  if (frame[base] != pad) return len;
  if (type == kWGTransportData) {
    // Only a keepalive is ever padded; lengths a transport message can have
    // are left whole.
    if (pad < 2 || pad > static_cast<size_t>(max_pad_) || pad % kWGPaddingMultiple == 0) return len;
  }
  return base;
}

}  // namespace palvenor::connproxy
