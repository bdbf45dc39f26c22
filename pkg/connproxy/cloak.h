// The byte-level cloaking of WireGuard messages: a shared 4-byte XOR mask
// over the first four bytes, and random padding behind the fixed-size
// messages (handshakes, cookie replies and keepalives).
//
// CloakCodec is the core that works on bytes in the caller's buffer;
// XORTransform (transform.h) puts it behind the Transform interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace palvenor::connproxy {

using CloakMask = std::array<uint8_t, 4>;

// The cloaking key. Every node and the hub derive the mask from it, so it is a
// frozen wire constant: a node with another key can neither read nor be read
// by the rest of the network. Its mask is 20 12 3a 90. Byte 0 (0x20) was
// chosen so that a masked WireGuard type 1..4 becomes 0x21..0x24, which is
// none of the markers the receive path tests byte 0 (and byte 10 of a framed
// message) for: 0 (probe), 1..4 (plain WireGuard), 0x40..0x7F (short header)
// or 0xC0..0xFF (Initial). A cloaked message can thus never be taken for a
// probe or for another frame. Never change it.
inline constexpr std::string_view kCloakingKey = "palvenor";

// The mask used with an empty key; it obeys the same rule (0x9a ^ 1..4 is
// 0x98..0x9f) and must be the same on every node as well.
inline constexpr CloakMask kFallbackMask = {0x9a, 0x5c, 0x3e, 0xd1};

// The owner's padding limit.
inline constexpr int kDefaultMaxPad = 48;

// The mask for a key: SHA-256 digest bytes 0..3, except that when bytes 1..3
// are all zero, byte 1 becomes digest byte 4 (0xFF when that is zero too), so
// a masked WireGuard message never passes the plain-message test. An empty
// key gives kFallbackMask.
CloakMask MaskFromKey(std::string_view key);
// The mask rule above applied to a SHA-256 digest.
CloakMask MaskFromDigest(std::span<const uint8_t, 32> digest);

// Appends padding of 2..max_pad bytes behind the len-byte message at the
// front of buf, within buf (the caller's room); returns the new length. The
// first pad byte is the pad length, the rest random. For a keepalive the
// pad length is never a multiple of 16, so that the padded keepalive has a
// length no real transport message of that size can have. When buf has room
// for fewer than max_pad bytes the pad is limited to the room; with room for
// fewer than 2 bytes nothing is appended (an unpadded message is still read
// correctly on the other side).
size_t padPacket(std::span<uint8_t> buf, size_t len, int max_pad, bool keepalive);

class CloakCodec {
 public:
  // max_pad below 2 counts as 2.
  CloakCodec(CloakMask mask, int max_pad);

  const CloakMask& mask() const { return mask_; }
  int max_pad() const { return max_pad_; }

  // Cloaks the WireGuard message that fills the first len bytes of buf, in
  // place; buf runs on to the end of the caller's room. Masks bytes 0..3 and
  // pads handshakes, cookie replies and 32-byte keepalives. Returns the length
  // of the result, which starts at buf[0]. Fewer than 4 bytes: unchanged.
  size_t Wrap(std::span<uint8_t> buf, size_t len) const;

  // Uncloaks a frame in place and returns the length of the WireGuard message
  // at its front. Padding is stripped from a handshake or cookie reply
  // longer than its fixed length whose byte at that length equals the pad
  // length, and from a transport message only where a keepalive's padding
  // could have made it: a pad of 2..max_pad bytes that is not a multiple of
  // 16. A real transport message is 32 bytes plus a multiple of 16, so its
  // data is never cut. Fewer than 4 bytes: unchanged.
  size_t Unwrap(std::span<uint8_t> frame) const;

  void ApplyMask(std::span<uint8_t> frame) const;

 private:
  CloakMask mask_;
  int max_pad_;
};

}  // namespace palvenor::connproxy
