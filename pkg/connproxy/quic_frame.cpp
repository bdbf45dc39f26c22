/*
 * Lays out and reads QUIC-like frames at fixed byte offsets. The Initial builders are stacked: the
 * bare one fills all 1200 bytes with random data and writes the long header, the GUID one adds
 * identity blocks, and the WireGuard one adds the message last; the probe builder also starts from
 * the bare one. Each layer must run after the one below it, which would otherwise erase it. The
 * block readers look for a marker first and return an empty span when a block is absent or cut
 * short.
 */
#include "pkg/connproxy/quic_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {
namespace {

// The top bits give a long header of type Initial; the low two bits, 00, announce a one-byte
// packet number, which is why byte 26 alone holds it.
constexpr uint8_t kLongHeaderInitial = 0xC0;
constexpr uint8_t kConnectionIDLength = 8;
// The length field counts the bytes behind it: 1200 - 26 = 1174 (0x0496),
// written as a 2-byte variable-length integer (0x40 | high byte).
constexpr std::array<uint8_t, 2> kInitialLengthField = {0x44, 0x96};

bool HasMarker(std::span<const uint8_t> d, size_t offset, const std::array<uint8_t, 4>& marker) {
  return d.size() >= offset + marker.size() && std::equal(marker.begin(), marker.end(), d.begin() + offset);
}

void PutMarker(std::span<uint8_t> out, size_t offset, const std::array<uint8_t, 4>& marker) {
  std::copy(marker.begin(), marker.end(), out.begin() + offset);
}

}  // namespace

void fillQUICHeader(std::span<uint8_t, kShortHeaderSize> out, const ConnectionID* cid) {
  WireRandom& random = GetWireRandom();
  // One draw serves two bytes: bits 0..5 go to byte 0 and bits 8..15 to byte 9, so 0xa57f gives
  // 0x7f and 0xa5.
  uint64_t bits = random.Fast();
  out[0] = static_cast<uint8_t>(0x40 | (bits & 0x3F));
  out[9] = static_cast<uint8_t>(bits >> 8);
  if (cid != nullptr) {
    std::copy(cid->begin(), cid->end(), out.begin() + 1);
  } else {
    uint64_t id = random.Fast();
    for (size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(id >> (8 * i));
  }
}

void makeQUICInitial(InitialBuffer out, const ConnectionID* dcid, const ConnectionID* scid) {
  // Must come first, since it overwrites the whole buffer; an id passed as null simply keeps these
  // bytes.
  SecureBytes(out);
  out[0] = kLongHeaderInitial;
  out[1] = 0x00;
  out[2] = 0x00;
  out[3] = 0x00;
  out[4] = 0x01;
  out[5] = kConnectionIDLength;
  if (dcid != nullptr) std::copy(dcid->begin(), dcid->end(), out.begin() + kInitialDCIDOffset);
  out[14] = kConnectionIDLength;
  if (scid != nullptr) std::copy(scid->begin(), scid->end(), out.begin() + kInitialSCIDOffset);
  out[23] = 0x00;  // token length
  out[24] = kInitialLengthField[0];
  out[25] = kInitialLengthField[1];
  out[26] = 0x00;  // packet number
}

void makeQUICInitialWithGUID(InitialBuffer out, std::string_view probe_guid, std::string_view peer_guid,
                             const ConnectionID* dcid, const ConnectionID* scid) {
  makeQUICInitial(out, dcid, scid);
  if (!probe_guid.empty()) {
    // A type-0 (identity) probe block: zero except the GUID from byte 20.
    std::span<uint8_t> block = std::span<uint8_t>(out).subspan(kInitialProbeOffset, kProbeSize);
    std::fill(block.begin(), block.end(), uint8_t{0});
    CopyGUIDWithoutDashes(probe_guid, block.subspan(kProbeGUIDOffset, kProbeGUIDSize));
    PutMarker(out, kInitialProbeMarkerOffset, kProbeMarker);
  }
  if (!peer_guid.empty()) {
    CopyGUIDWithoutDashes(peer_guid, std::span<uint8_t>(out).subspan(kInitialPeerGUIDOffset));
  }
}

void makeQUICInitialWithProbe(InitialBuffer out, std::span<const uint8_t> probe) {
  makeQUICInitial(out, nullptr, nullptr);
  if (probe.empty() || kInitialProbeOffset + probe.size() > kInitialSize) return;
  PutMarker(out, kInitialProbeMarkerOffset, kProbeMarker);
  std::copy(probe.begin(), probe.end(), out.begin() + kInitialProbeOffset);
}

void makeQUICInitialWithWGData(InitialBuffer out, std::span<const uint8_t> wg_data, std::string_view probe_guid,
                               std::string_view peer_guid, const ConnectionID* dcid, const ConnectionID* scid) {
  makeQUICInitialWithGUID(out, probe_guid, peer_guid, dcid, scid);
  // 606 + 594 = 1200, so 594 bytes end exactly at the last byte. Refused data still leaves a
  // complete Initial with its identity blocks.
  if (wg_data.empty() || wg_data.size() > kInitialMaxWGData) return;
  PutMarker(out, kInitialWGMarkerOffset, kWGDataMarker);
  out[kInitialWGLengthOffset] = static_cast<uint8_t>(wg_data.size() >> 8);
  out[kInitialWGLengthOffset + 1] = static_cast<uint8_t>(wg_data.size());
  std::copy(wg_data.begin(), wg_data.end(), out.begin() + kInitialWGDataOffset);
}

InitialBuffer InitialScratch() {
  // The next Initial built here on the same thread overwrites this one, so it must be sent or
  // copied first.
  thread_local std::array<uint8_t, kInitialSize> scratch;
  return InitialBuffer(scratch);
}

std::span<const uint8_t> InitialProbeBlock(std::span<const uint8_t> d) {
  if (!HasMarker(d, kInitialProbeMarkerOffset, kProbeMarker) || d.size() < kInitialProbeOffset + kProbeSize) return {};
  return d.subspan(kInitialProbeOffset, kProbeSize);
}

std::span<uint8_t> InitialWGData(std::span<uint8_t> d) {
  // The marker test already passes with 604 bytes, so the size check is what guards the read of
  // the length at 604 and 605.
  if (!HasMarker(d, kInitialWGMarkerOffset, kWGDataMarker) || d.size() < kInitialWGDataOffset) return {};
  size_t len = (size_t{d[kInitialWGLengthOffset]} << 8) | d[kInitialWGLengthOffset + 1];
  if (len == 0 || d.size() < kInitialWGDataOffset + len) return {};
  return d.subspan(kInitialWGDataOffset, len);
}

ConnectionID InitialSourceCID(std::span<const uint8_t> d) {
  ConnectionID cid{};
  // Fewer than 23 bytes yield an all-zero id instead of a read past the end.
  if (d.size() >= kInitialSCIDOffset + cid.size()) {
    std::copy_n(d.begin() + kInitialSCIDOffset, cid.size(), cid.begin());
  }
  return cid;
}

}  // namespace palvenor::connproxy
