// The 52-byte path-probe packet and the forms that carry it.
//
//   offset  length  content
//   0       1       0 (a WireGuard message never starts with 0)
//   1       1       type: 0 identity, 1 ping, 2 pong, 3 okay
//   2       2       0
//   4       16      nonce (pong and okay repeat the ping's)
//   20      32      the sender's GUID without "-", zero-filled, cut at 32
//
// Forms: raw ping (84 bytes: the packet, then the receiver's GUID the same
// way), framed (62 bytes: short header, then the packet) and inside an
// Initial (makeQUICInitialWithProbe).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/connproxy/wire.h"

namespace palvenor::connproxy {

enum class ProbeType : uint8_t { kIdentity = 0, kPing = 1, kPong = 2, kOkay = 3 };

using ProbePacket = std::array<uint8_t, kProbeSize>;
using RawPing = std::array<uint8_t, kRawPingSize>;
using FramedProbe = std::array<uint8_t, kFramedProbeSize>;

// The 52-byte packet: byte 1 the type, 4..19 the nonce, 20..51 the GUID.
ProbePacket MakeProbePacket(ProbeType type, std::string_view guid, const ProbeNonce& nonce);

// The GUID in bytes 20..51 with trailing zero bytes stripped; exactly 32
// remaining characters come back as 8-4-4-4-12 joined by "-", anything else
// unchanged. Fewer than 52 bytes give an empty text.
GUIDText ParseProbeGUID(std::span<const uint8_t> packet);

// A probe as read from the wire.
struct ProbeFields {
  uint8_t type = 0;  // ProbeType value; other values are ignored by receivers
  ProbeNonce nonce{};
  GUIDText guid;
};
// Reads a probe block of at least 52 bytes; nullopt when shorter.
std::optional<ProbeFields> ParseProbePacket(std::span<const uint8_t> packet);

// The 84-byte raw ping: the probe, then the receiver's GUID without "-" in
// bytes 52..83 (zero-filled; all zero for an empty receiver GUID).
RawPing MakeRawPing(const ProbePacket& probe, std::string_view receiver_guid);

// The 62-byte framed form: a short header with cid (random when null), then
// the probe.
FramedProbe MakeFramedProbe(const ProbePacket& probe, const ConnectionID* cid);

}  // namespace palvenor::connproxy
