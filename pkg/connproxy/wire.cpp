/*
 * Tells received datagrams apart by length and leading bytes, and reads the sender's GUID from the
 * forms that carry one. Classify applies the predicates in a fixed order in which the first match
 * wins. extractGUIDFromPacket makes its own tests and does not depend on Classify or on whether
 * probes are on.
 */
#include "pkg/connproxy/wire.h"

#include <algorithm>

#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/quic_frame.h"

namespace palvenor::connproxy {

GUIDText::GUIDText(std::string_view text) {
  len_ = static_cast<uint8_t>(std::min(text.size(), kCapacity));
  std::copy_n(text.begin(), len_, chars_.begin());
}

size_t CopyGUIDWithoutDashes(std::string_view text, std::span<uint8_t> out) {
  size_t n = 0;
  for (char c : text) {
    if (c == '-') continue;
    // Characters beyond the room in out are dropped without an error. A 36-character GUID with
    // four dashes gives exactly 32 bytes, the size of a probe's GUID field.
    if (n == out.size()) break;
    out[n++] = static_cast<uint8_t>(c);
  }
  return n;
}

bool IsPlainWireGuard(std::span<const uint8_t> d) {
  return d.size() >= 4 && d[0] >= kWGHandshakeInitiation && d[0] <= kWGTransportData && d[1] == 0 && d[2] == 0 &&
         d[3] == 0;
}

bool IsShortHeaderFrame(std::span<const uint8_t> d) {
  return d.size() >= kShortHeaderMinFrame && (d[0] & 0xC0) == 0x40;
}

bool IsLongHeader(std::span<const uint8_t> d) { return d.size() >= 5 && d[0] >= 0xC0; }

bool IsAcceptedInitial(std::span<const uint8_t> d) {
  return IsLongHeader(d) && d.size() >= kInitialSize && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1;
}

DatagramKind Classify(std::span<const uint8_t> d, bool probes_on) {
  if (d.size() < 4) return DatagramKind::kTooShort;
  // A long header is settled here: 300 bytes starting with 0xC3 are a bad Initial and never reach
  // the cloaked case. Exactly 4 bytes starting with 0xC3 are too short for IsLongHeader and end as
  // kCloaked.
  if (IsLongHeader(d)) return IsAcceptedInitial(d) ? DatagramKind::kInitial : DatagramKind::kBadInitial;
  // With probes off, a datagram starting with 0 matches none of the later tests and falls through
  // to kCloaked.
  if (probes_on && d.size() >= kProbeSize && d[0] == 0) return DatagramKind::kRawProbe;
  if (IsShortHeaderFrame(d)) {
    // From 62 bytes up, the byte after the 10-byte header decides between a probe and a cloaked
    // message.
    if (probes_on && d.size() >= kFramedProbeSize && d[kShortHeaderSize] == 0) return DatagramKind::kFramedProbe;
    return DatagramKind::kShortHeader;
  }
  if (IsPlainWireGuard(d)) return DatagramKind::kPlainWireGuard;
  return DatagramKind::kCloaked;
}

std::string_view DatagramKindName(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::kTooShort: return "too-short";
    case DatagramKind::kBadInitial: return "bad-initial";
    case DatagramKind::kInitial: return "initial";
    case DatagramKind::kRawProbe: return "raw-probe";
    case DatagramKind::kFramedProbe: return "framed-probe";
    case DatagramKind::kShortHeader: return "short-header";
    case DatagramKind::kPlainWireGuard: return "plain-wireguard";
    case DatagramKind::kCloaked: return "cloaked";
  }
  return "unknown";
}

GUIDText extractGUIDFromPacket(std::span<const uint8_t> d) {
  // Stricter than Classify, which looks only at byte 0 and the length for a raw probe.
  if (d.size() >= kProbeSize && d[0] == 0 && d[1] >= 1 && d[1] <= 3 && d[2] == 0 && d[3] == 0) {
    return ParseProbeGUID(d);
  }
  if (IsAcceptedInitial(d)) {
    std::span<const uint8_t> block = InitialProbeBlock(d);
    if (!block.empty()) return ParseProbeGUID(block);
  }
  return {};
}

}  // namespace palvenor::connproxy
