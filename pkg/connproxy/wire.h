// Byte layout of everything the connection proxy puts on its public UDP port,
// and the tests that tell the forms apart on receipt.
//
// Other nodes and the hub parse these bytes: every offset, length and
// constant here is part of the wire protocol and must never change.
//
// Forms on the wire:
//   plain WireGuard   byte 0 is 1..4, bytes 1..3 are zero
//   short-header      10 bytes shaped like a QUIC short header, then a
//   frame             cloaked WireGuard message or a 52-byte probe packet
//   Initial           1200 bytes shaped like a QUIC v1 Initial, carrying an
//                     identity or probe block ("PPRB" at 100) and/or a cloaked
//                     WireGuard handshake ("PWGD" at 600)
//   raw probe         a 52-byte probe packet (byte 0 is 0), 84 bytes for a ping
//
// This header and the codec files beside it use only the standard library
// (and libcrypto for the mask), so that the fuzz target can build them with
// clang.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace palvenor::connproxy {

// WireGuard message types and their fixed lengths.
inline constexpr uint8_t kWGHandshakeInitiation = 1;
inline constexpr uint8_t kWGHandshakeResponse = 2;
inline constexpr uint8_t kWGCookieReply = 3;
inline constexpr uint8_t kWGTransportData = 4;
inline constexpr size_t kWGInitiationSize = 148;
inline constexpr size_t kWGResponseSize = 92;
inline constexpr size_t kWGCookieReplySize = 64;
inline constexpr size_t kWGKeepaliveSize = 32;  // a transport message without payload
// WireGuard pads the plaintext of a transport message to a multiple of this.
inline constexpr size_t kWGPaddingMultiple = 16;

// The fixed length of a WireGuard message type, 0 for any other byte.
constexpr size_t WGBaseLength(uint8_t type) {
  switch (type) {
    case kWGHandshakeInitiation: return kWGInitiationSize;
    case kWGHandshakeResponse: return kWGResponseSize;
    case kWGCookieReply: return kWGCookieReplySize;
    case kWGTransportData: return kWGKeepaliveSize;
    default: return 0;
  }
}

// Short header: byte 0 is 0x40..0x7F, bytes 1..8 the connection id, byte 9 random.
inline constexpr size_t kShortHeaderSize = 10;
inline constexpr size_t kShortHeaderMinFrame = 14;

// Initial.
inline constexpr size_t kInitialSize = 1200;
inline constexpr size_t kInitialDCIDOffset = 6;
inline constexpr size_t kInitialSCIDOffset = 15;
inline constexpr size_t kInitialProbeMarkerOffset = 100;  // "PPRB"
inline constexpr size_t kInitialProbeOffset = 104;        // 52-byte probe block
inline constexpr size_t kInitialPeerGUIDOffset = 156;     // receiver's GUID, informational
inline constexpr size_t kInitialWGMarkerOffset = 600;     // "PWGD"
inline constexpr size_t kInitialWGLengthOffset = 604;     // big-endian 16-bit length
inline constexpr size_t kInitialWGDataOffset = 606;
inline constexpr size_t kInitialMaxWGData = kInitialSize - kInitialWGDataOffset;  // 594
inline constexpr std::array<uint8_t, 4> kProbeMarker = {'P', 'P', 'R', 'B'};
inline constexpr std::array<uint8_t, 4> kWGDataMarker = {'P', 'W', 'G', 'D'};

// Probe packet (52 bytes) and the forms that carry it.
inline constexpr size_t kProbeSize = 52;
inline constexpr size_t kProbeNonceOffset = 4;
inline constexpr size_t kProbeNonceSize = 16;
inline constexpr size_t kProbeGUIDOffset = 20;
inline constexpr size_t kProbeGUIDSize = 32;
inline constexpr size_t kRawPingSize = 84;                          // probe + receiver GUID
inline constexpr size_t kFramedProbeSize = kShortHeaderSize + kProbeSize;  // 62

using ConnectionID = std::array<uint8_t, 8>;
using ProbeNonce = std::array<uint8_t, kProbeNonceSize>;

// A GUID as carried on the wire: at most 36 characters, kept inline so that
// reading one from a packet never allocates.
class GUIDText {
 public:
  static constexpr size_t kCapacity = 36;

  GUIDText() = default;
  // Keeps at most kCapacity characters of text.
  explicit GUIDText(std::string_view text);

  std::string_view view() const { return {chars_.data(), len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  friend bool operator==(const GUIDText& a, const GUIDText& b) { return a.view() == b.view(); }

 private:
  std::array<char, kCapacity> chars_{};
  uint8_t len_ = 0;
};

// Writes text with every "-" removed into out, at most out.size() bytes;
// returns the number of bytes written. The rest of out is left untouched.
size_t CopyGUIDWithoutDashes(std::string_view text, std::span<uint8_t> out);

// --- Tests on received datagrams ---------------------------------------------

// At least 4 bytes, byte 0 one of the four WireGuard types, bytes 1..3 zero.
bool IsPlainWireGuard(std::span<const uint8_t> d);
// At least 14 bytes and byte 0 in 0x40..0x7F; the payload starts at byte 10.
bool IsShortHeaderFrame(std::span<const uint8_t> d);
// At least 5 bytes and byte 0 at least 0xC0: a QUIC-like long header.
bool IsLongHeader(std::span<const uint8_t> d);
// A long header that is accepted as an Initial: at least 1200 bytes, bytes
// 1..3 zero and byte 4 equal to 1 (version 1).
bool IsAcceptedInitial(std::span<const uint8_t> d);

// What a datagram is, in the order the receive path tests it.
enum class DatagramKind : uint8_t {
  kTooShort,         // fewer than 4 bytes: ignored
  kBadInitial,       // long header that is not an accepted Initial: dropped
  kInitial,          // accepted Initial
  kRawProbe,         // probe packet (only with probes on)
  kFramedProbe,      // short header + probe packet (only with probes on)
  kShortHeader,      // short header + cloaked WireGuard message
  kPlainWireGuard,   // plain WireGuard message
  kCloaked,          // anything else: a cloaked message without a frame
};

// Classifies a datagram. probes_on: this node has a GUID and answers probes.
DatagramKind Classify(std::span<const uint8_t> d, bool probes_on);
std::string_view DatagramKindName(DatagramKind kind);

// The sender GUID a datagram carries, empty when none: a raw probe packet of
// type ping, pong or okay, or an accepted Initial with a "PPRB" block (any
// block type, so the identity block counts).
GUIDText extractGUIDFromPacket(std::span<const uint8_t> d);

}  // namespace palvenor::connproxy
