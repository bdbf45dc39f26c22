// libFuzzer target for everything the receive path does to a datagram from
// the network before it reaches WireGuard: classification, GUID extraction,
// Initial block reading, probe parsing and uncloaking. It also checks that
// cloaking then uncloaking any valid WireGuard message gives it back.
//
// The first input byte picks how the rest is used, so that the fuzzer
// reaches the deep forms (1200-byte Initials with their markers) at once:
//   0  the datagram as it is
//   1  an accepted Initial with the input laid over its body, marker blocks
//      set by the input's first byte
//   2  a short-header frame around the input
//   3  a WireGuard message built from the input, cloaked and uncloaked
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/connproxy/cloak.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_random.h"

using namespace palvenor::connproxy;

namespace {

#define FUZZ_CHECK(cond)  \
  do {                    \
    if (!(cond)) abort(); \
  } while (0)

const CloakCodec& Codec() {
  static const CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  return codec;
}

void CheckGUID(const GUIDText& g) { FUZZ_CHECK(g.size() <= GUIDText::kCapacity); }

// Uncloaks like the receive path and checks what may be stripped.
void CheckUnwrap(std::span<uint8_t> frame) {
  std::vector<uint8_t> before(frame.begin(), frame.end());
  size_t n = Codec().Unwrap(frame);
  FUZZ_CHECK(n <= frame.size());
  if (frame.size() < 4) {
    FUZZ_CHECK(n == frame.size());
    FUZZ_CHECK(std::memcmp(before.data(), frame.data(), frame.size()) == 0);
    return;
  }
  // Only bytes 0..3 change.
  FUZZ_CHECK(std::memcmp(before.data() + 4, frame.data() + 4, frame.size() - 4) == 0);
  if (n < frame.size()) {
    size_t base = WGBaseLength(frame[0]);
    FUZZ_CHECK(base != 0 && n == base);
    size_t pad = frame.size() - base;
    FUZZ_CHECK(frame[base] == pad);
    // A real transport message (32 + a multiple of 16) is never cut.
    if (frame[0] == kWGTransportData) FUZZ_CHECK(pad % kWGPaddingMultiple != 0 && pad >= 2 && pad <= 48);
  }
}

void Receive(std::span<uint8_t> d) {
  CheckGUID(extractGUIDFromPacket(d));
  DatagramKind kind = Classify(d, true);
  DatagramKind kind_off = Classify(d, false);
  FUZZ_CHECK(!DatagramKindName(kind).empty());
  switch (kind) {
    case DatagramKind::kTooShort:
      FUZZ_CHECK(d.size() < 4 && kind_off == kind);
      return;
    case DatagramKind::kBadInitial:
      return;
    case DatagramKind::kInitial: {
      FUZZ_CHECK(IsAcceptedInitial(d) && d.size() >= kInitialSize);
      (void)InitialSourceCID(d);
      std::span<const uint8_t> block = InitialProbeBlock(d);
      if (!block.empty()) {
        FUZZ_CHECK(block.size() == kProbeSize);
        auto p = ParseProbePacket(block);
        FUZZ_CHECK(p.has_value());
        CheckGUID(p->guid);
      }
      std::span<uint8_t> wg = InitialWGData(d);
      if (!wg.empty()) {
        FUZZ_CHECK(wg.data() == d.data() + kInitialWGDataOffset && wg.size() <= d.size() - kInitialWGDataOffset);
        CheckUnwrap(wg);
      }
      return;
    }
    case DatagramKind::kRawProbe: {
      auto p = ParseProbePacket(d);
      FUZZ_CHECK(p.has_value());
      CheckGUID(p->guid);
      return;
    }
    case DatagramKind::kFramedProbe: {
      FUZZ_CHECK(kind_off == DatagramKind::kShortHeader);
      auto p = ParseProbePacket(d.subspan(kShortHeaderSize));
      FUZZ_CHECK(p.has_value());
      return;
    }
    case DatagramKind::kShortHeader:
      FUZZ_CHECK(d.size() >= kShortHeaderMinFrame);
      CheckUnwrap(d.subspan(kShortHeaderSize));
      return;
    case DatagramKind::kPlainWireGuard:
      FUZZ_CHECK(IsPlainWireGuard(d));
      return;
    case DatagramKind::kCloaked:
      CheckUnwrap(d);
      return;
  }
}

// Builds a valid WireGuard message from the input, cloaks and uncloaks it.
void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 2) return;
  uint8_t type = static_cast<uint8_t>(1 + data[0] % 4);
  size_t len = type == kWGTransportData ? kWGKeepaliveSize + 16 * (data[1] % 90) : WGBaseLength(type);
  std::vector<uint8_t> msg(len, 0);
  std::memcpy(msg.data(), data, std::min(size, len));
  msg[0] = type;
  msg[1] = msg[2] = msg[3] = 0;
  std::vector<uint8_t> buf(msg);
  buf.resize(len + 64);
  size_t wrapped = Codec().Wrap(buf, len);
  FUZZ_CHECK(wrapped >= len && wrapped <= len + 48);
  FUZZ_CHECK(Classify(std::span(buf).first(wrapped), true) == DatagramKind::kCloaked);
  size_t n = Codec().Unwrap(std::span(buf).first(wrapped));
  FUZZ_CHECK(n == len);
  FUZZ_CHECK(std::memcmp(buf.data(), msg.data(), len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SeededWireRandom random(1);
  static const bool installed = (SetWireRandom(&random), true);
  (void)installed;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<uint8_t> d;
  switch (mode % 4) {
    case 0:
      d.assign(data, data + size);
      break;
    case 1: {
      d.assign(kInitialSize + (mode >> 7) * (size % 64), 0);
      d[0] = 0xC0 | (mode & 0x3F);
      d[4] = 1;
      if (size > 0) std::memcpy(d.data() + 5, data, std::min(size, d.size() - 5));
      if (mode & 0x04) std::memcpy(d.data() + kInitialProbeMarkerOffset, kProbeMarker.data(), 4);
      if (mode & 0x08) std::memcpy(d.data() + kInitialWGMarkerOffset, kWGDataMarker.data(), 4);
      break;
    }
    case 2:
      d.assign(kShortHeaderSize, 0);
      d[0] = 0x40 | (mode >> 2);
      d.insert(d.end(), data, data + size);
      break;
    case 3:
      RoundTrip(data, size);
      d.assign(data, data + size);
      break;
  }
  Receive(d);
  return 0;
}
