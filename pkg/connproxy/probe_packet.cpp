/*
 * Builds and reads the fixed-layout probe packet and wraps it for sending. MakeProbePacket
 * produces the block that MakeRawPing and MakeFramedProbe copy unchanged into their larger forms,
 * and ParseProbePacket reads it back, leaving the GUID to ParseProbeGUID. The parsers check only
 * the minimum size, so a longer buffer that starts with a probe is accepted too.
 */
#include "pkg/connproxy/probe_packet.h"

#include <algorithm>

#include "pkg/connproxy/quic_frame.h"

namespace palvenor::connproxy {

ProbePacket MakeProbePacket(ProbeType type, std::string_view guid, const ProbeNonce& nonce) {
  // Zeroing everything first supplies bytes 0, 2 and 3 and the padding behind a short GUID.
  ProbePacket p{};
  p[1] = static_cast<uint8_t>(type);
  std::copy(nonce.begin(), nonce.end(), p.begin() + kProbeNonceOffset);
  CopyGUIDWithoutDashes(guid, std::span<uint8_t>(p).subspan(kProbeGUIDOffset, kProbeGUIDSize));
  return p;
}

GUIDText ParseProbeGUID(std::span<const uint8_t> packet) {
  if (packet.size() < kProbeSize) return {};
  auto field = packet.subspan(kProbeGUIDOffset, kProbeGUIDSize);
  size_t len = field.size();
  while (len > 0 && field[len - 1] == 0) --len;
  const char* text = reinterpret_cast<const char*>(field.data());
  // Only the length decides whether dashes are put back; the characters are not checked to be hex
  // digits.
  if (len != kProbeGUIDSize) return GUIDText(std::string_view(text, len));
  // 8-4-4-4-12
  std::array<char, GUIDText::kCapacity> out;
  // The 32 characters and 4 dashes fill 36 places of out, so its capacity must be at least that.
  size_t o = 0;
  size_t groups[] = {8, 4, 4, 4, 12};
  size_t in = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) out[o++] = '-';
    for (size_t k = 0; k < groups[g]; ++k) out[o++] = text[in++];
  }
  return GUIDText(std::string_view(out.data(), o));
}

std::optional<ProbeFields> ParseProbePacket(std::span<const uint8_t> packet) {
  if (packet.size() < kProbeSize) return std::nullopt;
  ProbeFields f;
  // Kept as a raw byte, because the wire may carry a value that ProbeType does not name.
  f.type = packet[1];
  std::copy_n(packet.begin() + kProbeNonceOffset, kProbeNonceSize, f.nonce.begin());
  f.guid = ParseProbeGUID(packet);
  return f;
}

RawPing MakeRawPing(const ProbePacket& probe, std::string_view receiver_guid) {
  RawPing out{};
  std::copy(probe.begin(), probe.end(), out.begin());
  CopyGUIDWithoutDashes(receiver_guid, std::span<uint8_t>(out).subspan(kProbeSize, kProbeGUIDSize));
  return out;
}

FramedProbe MakeFramedProbe(const ProbePacket& probe, const ConnectionID* cid) {
  FramedProbe out{};
  fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(out.data(), kShortHeaderSize), cid);
  std::copy(probe.begin(), probe.end(), out.begin() + kShortHeaderSize);
  return out;
}

}  // namespace palvenor::connproxy
