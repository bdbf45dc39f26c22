/*
 * Pins down how a datagram's kind follows from its length and leading bytes, and how a machine
 * identity is read back out of probe packets and QUIC Initials. Both are table tests, with many
 * rows placed one byte or one length away from a neighbour, so a failing row points at the rule
 * that moved. The identity rows start from packets made by the real builders and then damage
 * single bytes, which tests builder and extractor as a pair.
 */
#include "pkg/connproxy/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/wire_testing.h"

namespace palvenor::connproxy {
namespace {

using testing::Hex;

// A datagram of len bytes that starts with head, the rest 0x11.
std::vector<uint8_t> Datagram(const char* head, size_t len) {
  std::vector<uint8_t> d = Hex(head);
  // resize fills only the bytes it adds, so len must be at least the size of head or the head
  // itself is cut. Datagram("40", 14) gives 0x40 and thirteen bytes of 0x11.
  d.resize(len, 0x11);
  return d;
}

TEST(ClassifyTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool probes_on;
    DatagramKind want;
  };
  // Probe rows also fix the fallback. A raw probe that is one byte short, or arrives with probes
  // off, becomes kCloaked, while a framed one becomes kShortHeader, because its first byte 0x55
  // also fits a short header. Initials change at 1200 bytes: 1199 is kBadInitial, not kCloaked.
  const std::vector<Case> cases = {
      {"empty", {}, true, DatagramKind::kTooShort},
      {"3 bytes", Datagram("01 00 00", 3), true, DatagramKind::kTooShort},
      {"plain initiation", Datagram("01 00 00 00", 148), true, DatagramKind::kPlainWireGuard},
      {"plain keepalive", Datagram("04 00 00 00", 32), true, DatagramKind::kPlainWireGuard},
      {"plain 4 bytes", Datagram("02 00 00 00", 4), true, DatagramKind::kPlainWireGuard},
      {"type 5", Datagram("05 00 00 00", 148), true, DatagramKind::kCloaked},
      {"type 1 nonzero reserved", Datagram("01 00 01 00", 148), true, DatagramKind::kCloaked},
      {"cloaked initiation", Datagram("21 12 3a 90", 160), true, DatagramKind::kCloaked},
      {"raw probe 52", Datagram("00 01 00 00", 52), true, DatagramKind::kRawProbe},
      {"raw probe, probes off", Datagram("00 01 00 00", 52), false, DatagramKind::kCloaked},
      {"51 bytes starting 0", Datagram("00 01 00 00", 51), true, DatagramKind::kCloaked},
      {"short header 14", Datagram("40", 14), true, DatagramKind::kShortHeader},
      {"short header 13", Datagram("7f", 13), true, DatagramKind::kCloaked},
      {"short header 0x7f", Datagram("7f 00 00 00 00 00 00 00 00 00 24 12 3a 90", 1010), true,
       DatagramKind::kShortHeader},
      {"framed probe 62", Datagram("55 00 00 00 00 00 00 00 00 00 00 02", 62), true, DatagramKind::kFramedProbe},
      {"framed probe 61", Datagram("55 00 00 00 00 00 00 00 00 00 00 02", 61), true, DatagramKind::kShortHeader},
      {"framed probe, probes off", Datagram("55 00 00 00 00 00 00 00 00 00 00 02", 62), false,
       DatagramKind::kShortHeader},
      {"byte 0 0x80", Datagram("80 00 00 00", 100), true, DatagramKind::kCloaked},
      {"long header 4 bytes", Datagram("c3 00 00 00", 4), true, DatagramKind::kCloaked},
      {"initial 1199", Datagram("c3 00 00 00 01", 1199), true, DatagramKind::kBadInitial},
      {"initial 1200", Datagram("c3 00 00 00 01", 1200), true, DatagramKind::kInitial},
      {"initial 1400", Datagram("ff 00 00 00 01", 1400), true, DatagramKind::kInitial},
      {"initial version 2", Datagram("c0 00 00 00 02", 1200), true, DatagramKind::kBadInitial},
      {"initial version bytes", Datagram("c0 00 01 00 01", 1200), true, DatagramKind::kBadInitial},
  };
  for (const auto& c : cases) {
    // Names are compared instead of enum values so that a failure prints readable kinds. Two kinds
    // sharing a name would look equal here.
    EXPECT_EQ(DatagramKindName(Classify(c.d, c.probes_on)), DatagramKindName(c.want)) << c.name;
  }
}

TEST(ExtractGUIDTest, Table) {
  constexpr std::string_view kGUID = "0123abcd-4567-89ef-0123-456789abcdef";
  ProbeNonce nonce{};
  auto probe = [&](ProbeType t) {
    auto p = MakeProbePacket(t, kGUID, nonce);
    return std::vector<uint8_t>(p.begin(), p.end());
  };
  // Byte 0 is overwritten after the build, so a row decides it whatever the builder wrote there.
  auto initial = [&](std::string_view guid, uint8_t first) {
    std::array<uint8_t, kInitialSize> out{};
    makeQUICInitialWithGUID(out, guid, "", nullptr, nullptr);
    out[0] = first;
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  // Takes the datagram by value and returns the changed copy, so calls can be nested. The index is
  // unchecked and must lie inside the datagram.
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto cut = [](std::vector<uint8_t> d, size_t len) {
    d.resize(len);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    std::string_view want;
  };
  // An empty want means that no identity may be reported. 0xC7 differs from 0xC0 only in its low
  // three bits and is still accepted; 0xBF lacks the 0x40 bit and is refused. Writing 0 at offset
  // 4 clears the last byte of the version field, turning version 1 into 0.
  const std::vector<Case> cases = {
      {"ping", probe(ProbeType::kPing), kGUID},
      {"pong", probe(ProbeType::kPong), kGUID},
      {"okay", probe(ProbeType::kOkay), kGUID},
      {"identity block alone", probe(ProbeType::kIdentity), ""},
      {"type 4", with(probe(ProbeType::kPing), 1, 4), ""},
      {"byte 2 set", with(probe(ProbeType::kPing), 2, 1), ""},
      {"51 bytes", cut(probe(ProbeType::kPing), 51), ""},
      {"initial with identity", initial(kGUID, 0xC0), kGUID},
      {"initial byte 0 0xC7", initial(kGUID, 0xC7), kGUID},
      {"initial without identity", initial("", 0xC0), ""},
      {"initial byte 0 0xBF", initial(kGUID, 0xBF), ""},
      {"initial version 0", with(initial(kGUID, 0xC0), 4, 0), ""},
      {"plain", Datagram("01 00 00 00", 148), ""},
  };
  SeededWireRandom random(1);
  ScopedWireRandom scoped(random);
  for (const auto& c : cases) EXPECT_EQ(extractGUIDFromPacket(c.d).view(), c.want) << c.name;
}

TEST(GUIDTextTest, KeepsAtMost36Characters) {
  // 36 is the length of the hyphenated form used above: 32 hex digits and 4 hyphens. Longer text
  // is cut, not refused, and shorter text is kept as it is.
  EXPECT_EQ(GUIDText(std::string(40, 'a')).size(), 36u);
  EXPECT_EQ(GUIDText("abc").view(), "abc");
  EXPECT_TRUE(GUIDText().empty());
  EXPECT_EQ(GUIDText("x"), GUIDText("x"));
}

}  // namespace
}  // namespace palvenor::connproxy
