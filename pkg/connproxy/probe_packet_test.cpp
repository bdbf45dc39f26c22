/*
 * Pins the probe's wire format byte by byte, so a change that would break peers shows up as a hex
 * difference. Packets are built from fixed GUIDs and a counting nonce, compared with literal
 * bytes, and in part read back through the parsers. The raw and framed forms are also passed to
 * Classify and extractGUIDFromPacket to check that the receiving side recognises them.
 */
#include "pkg/connproxy/probe_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/connproxy/quic_frame.h"
#include "pkg/connproxy/wire_testing.h"

namespace palvenor::connproxy {
namespace {

using testing::Hex;
using testing::ScriptedRandom;
using testing::ToHex;

constexpr std::string_view kGUID = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr std::string_view kPeerGUID = "fedcba98-7654-3210-fedc-ba9876543210";
// The ASCII codes of kGUID's 32 characters without the dashes.
const char* const kGUIDHex =
    "30 31 32 33 61 62 63 64 34 35 36 37 38 39 65 66 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66";
const char* const kPeerGUIDHex =
    "66 65 64 63 62 61 39 38 37 36 35 34 33 32 31 30 66 65 64 63 62 61 39 38 37 36 35 34 33 32 31 30";
const char* const kNonceHex = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";

// Yields bytes 0 to 15, the same sequence as kNonceHex; the two must be changed together.
ProbeNonce CountingNonce() {
  ProbeNonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i);
  return n;
}

TEST(ProbePacketTest, GoldenKinds) {
  struct Case {
    ProbeType type;
    const char* head;
  };
  const Case cases[] = {
      {ProbeType::kIdentity, "00 00 00 00"},
      {ProbeType::kPing, "00 01 00 00"},
      {ProbeType::kPong, "00 02 00 00"},
      {ProbeType::kOkay, "00 03 00 00"},
  };
  for (const auto& c : cases) {
    ProbePacket p = MakeProbePacket(c.type, kGUID, CountingNonce());
    // The expected text goes through Hex and back through ToHex, so the missing blanks where the
    // literals join make no difference to the comparison.
    EXPECT_EQ(ToHex(p), ToHex(Hex(std::string(c.head) + kNonceHex + kGUIDHex))) << c.head;
  }
}

// Each row checks both directions: the bytes written for a GUID and the text parsed from them. The
// two differ when dashes were dropped from a short text or when a long one was cut.
TEST(ProbePacketTest, GUIDFieldForms) {
  struct Case {
    std::string_view guid;
    const char* field_hex;  // bytes 20..51
    std::string_view parsed;
  };
  const Case cases[] = {
      {kGUID, kGUIDHex, kGUID},
      // 20 characters without "-" come back as they were.
      {"abcdefghij0123456789",
       "61 62 63 64 65 66 67 68 69 6a 30 31 32 33 34 35 36 37 38 39 00 00 00 00 00 00 00 00 00 00 00 00",
       "abcdefghij0123456789"},
      // A longer text is cut at 32 and then reads as a standard GUID.
      {"0123abcd456789ef0123456789abcdefXYZ", kGUIDHex, kGUID},
      // Dashes anywhere are dropped.
      {"ab-c-d", "61 62 63 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "abcd"},
      {"", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ""},
  };
  for (const auto& c : cases) {
    ProbePacket p = MakeProbePacket(ProbeType::kPing, c.guid, CountingNonce());
    EXPECT_EQ(ToHex(std::span(p).subspan(20)), ToHex(Hex(c.field_hex))) << c.guid;
    EXPECT_EQ(ParseProbeGUID(p).view(), c.parsed) << c.guid;
  }
}

TEST(ProbePacketTest, ParseReadsTypeNonceAndGUID) {
  ProbeNonce nonce = CountingNonce();
  auto parsed = ParseProbePacket(MakeProbePacket(ProbeType::kOkay, kPeerGUID, nonce));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, 3);
  EXPECT_EQ(parsed->nonce, nonce);
  EXPECT_EQ(parsed->guid.view(), kPeerGUID);

  // 51 bytes is one below the minimum, where the two parsers answer differently: no value from
  // one, an empty text from the other.
  std::vector<uint8_t> short_packet(51, 0);
  EXPECT_FALSE(ParseProbePacket(short_packet).has_value());
  EXPECT_TRUE(ParseProbeGUID(short_packet).empty());

  // A GUID field with a zero inside keeps the bytes up to the last non-zero.
  ProbePacket p = MakeProbePacket(ProbeType::kPing, "ab", nonce);
  // Byte 25 is index 5 of the GUID field, so "ab", three zeros and "z" make 6 characters. The
  // expected view needs its explicit length, since a plain C string would end at the first zero.
  p[25] = 'z';
  EXPECT_EQ(ParseProbeGUID(p).view(), std::string_view("ab\0\0\0z", 6));
}

TEST(ProbePacketTest, GoldenRawPing) {
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, kGUID, CountingNonce());
  RawPing raw = MakeRawPing(ping, kPeerGUID);
  EXPECT_EQ(ToHex(raw), ToHex(Hex(std::string("00 01 00 00") + kNonceHex + kGUIDHex + kPeerGUIDHex)));
  // An empty receiver GUID must leave bytes 52 to 83 zero instead of shortening the packet.
  RawPing anonymous = MakeRawPing(ping, "");
  EXPECT_EQ(ToHex(std::span(anonymous).subspan(52)), ToHex(std::vector<uint8_t>(32, 0)));
  EXPECT_EQ(Classify(raw, true), DatagramKind::kRawProbe);
  EXPECT_EQ(extractGUIDFromPacket(raw).view(), kGUID);
}

TEST(ProbePacketTest, GoldenFramedProbe) {
  // Fixes the random part of the short header: the value's low bytes 41 and 9c appear as the first
  // and tenth expected bytes, around the 8-byte connection ID. It has to be installed before
  // MakeFramedProbe draws from it.
  ScriptedRandom random({0x0000000000009c41ULL});
  ScopedWireRandom scoped(random);
  ProbePacket pong = MakeProbePacket(ProbeType::kPong, kPeerGUID, CountingNonce());
  ConnectionID cid = {1, 2, 3, 4, 5, 6, 7, 8};
  FramedProbe framed = MakeFramedProbe(pong, &cid);
  EXPECT_EQ(ToHex(framed),
            ToHex(Hex(std::string("41 01 02 03 04 05 06 07 08 9c 00 02 00 00") + kNonceHex + kPeerGUIDHex)));
  EXPECT_EQ(Classify(framed, true), DatagramKind::kFramedProbe);
  // The same bytes count as a probe or as an ordinary short-header packet, depending only on the
  // second argument.
  EXPECT_EQ(Classify(framed, false), DatagramKind::kShortHeader);
  // The receive path does not read GUIDs of framed probes.
  EXPECT_TRUE(extractGUIDFromPacket(framed).empty());
}

}  // namespace
}  // namespace palvenor::connproxy
