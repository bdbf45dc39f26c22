/*
 * Pins the frame layout byte for byte and checks that the readers recover what the builders wrote.
 * The golden tests replace the random source with a scripted one whose filler is 0xEE, so a byte
 * that no builder set shows up as EE and the whole packet can be compared with one assembled by
 * hand. Edge-case tests probe the size limits from both sides. The last test runs messages through
 * the XOR transform and the framing in the order of sending, then classifies and unwraps them
 * again.
 */
#include "pkg/connproxy/quic_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "pkg/connproxy/cloak.h"
#include "pkg/connproxy/probe_packet.h"
#include "pkg/connproxy/transform.h"
#include "pkg/connproxy/wire_testing.h"

namespace palvenor::connproxy {
namespace {

using testing::Hex;
using testing::ScriptedRandom;
using testing::ToHex;

constexpr ConnectionID kDCID = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr ConnectionID kSCID = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
constexpr std::string_view kGUID = "0123abcd-4567-89ef-0123-456789abcdef";
constexpr std::string_view kPeerGUID = "fedcba98-7654-3210-fedc-ba9876543210";
// The ASCII codes of kGUID with its dashes dropped, 32 bytes in all: "0" is 30 and "a" is 61. The
// peer's string below is made the same way.
const char* const kGUIDHex =
    "30 31 32 33 61 62 63 64 34 35 36 37 38 39 65 66 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66";
const char* const kPeerGUIDHex =
    "66 65 64 63 62 61 39 38 37 36 35 34 33 32 31 30 66 65 64 63 62 61 39 38 37 36 35 34 33 32 31 30";

// The Initial the layout asks for when every random byte is 0xEE.
std::vector<uint8_t> ExpectedInitial(const char* dcid_hex, const char* scid_hex) {
  std::vector<uint8_t> want(kInitialSize, 0xEE);
  auto head = Hex(std::string("c0 00 00 00 01 08 ") + dcid_hex + " 08 " + scid_hex + " 00 44 96 00");
  // 6 bytes up to the first id length, 8 of id, 1 length, 8 of id, then token length, two length
  // bytes and packet number: 6 + 8 + 1 + 8 + 4 = 27. A mistyped id string fails here rather than
  // as a shifted packet.
  EXPECT_EQ(head.size(), 27u);
  std::copy(head.begin(), head.end(), want.begin());
  return want;
}

void Put(std::vector<uint8_t>& buf, size_t offset, const std::vector<uint8_t>& bytes) {
  // A failed assertion returns from this helper alone, so nothing is written past the end and the
  // calling test carries on to its own comparison.
  ASSERT_LE(offset + bytes.size(), buf.size());
  std::copy(bytes.begin(), bytes.end(), buf.begin() + static_cast<long>(offset));
}

std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ShortHeaderTest, Golden) {
  struct Case {
    const char* name;
    std::vector<uint64_t> fast;
    const ConnectionID* cid;
    const char* want;
  };
  // Row one: 0x7f keeps its low six bits, 0x3f, and with 0x40 gives 7f; the next byte, a5, ends
  // the header. Row two: 0x80 has none of those six bits, so byte 0 is plain 40. Row three needs a
  // second draw for the id, which is written lowest byte first, hence 01 to 08.
  const Case cases[] = {
      {"cid given, top bits", {0x123456789abca57fULL}, &kDCID, "7f 11 22 33 44 55 66 77 88 a5"},
      {"cid given, low bits", {0x0000000000003c80ULL}, &kDCID, "40 11 22 33 44 55 66 77 88 3c"},
      {"random cid", {0x0000000000000129ULL, 0x0807060504030201ULL}, nullptr, "69 01 02 03 04 05 06 07 08 01"},
  };
  for (const auto& c : cases) {
    // A fresh script for each case keeps leftover draws of one row from shifting the next.
    ScriptedRandom random(c.fast);
    ScopedWireRandom scoped(random);
    std::array<uint8_t, kShortHeaderSize> out{};
    fillQUICHeader(out, c.cid);
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.want))) << c.name;
  }
}

TEST(ShortHeaderTest, FirstByteAlwaysInShortHeaderRange) {
  SeededWireRandom random(3);
  ScopedWireRandom scoped(random);
  std::array<int, 256> seen{};
  // With 64 possible values, 5000 rounds give about 78 hits each, so the check below that none is
  // missing has ample margin.
  for (int i = 0; i < 5000; ++i) {
    std::array<uint8_t, kShortHeaderSize> out{};
    fillQUICHeader(out, &kDCID);
    ASSERT_GE(out[0], 0x40);
    ASSERT_LE(out[0], 0x7F);
    ++seen[out[0]];
  }
  for (int b = 0x40; b <= 0x7F; ++b) EXPECT_GT(seen[b], 0) << b;
}

TEST(InitialTest, GoldenBareInitial) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::array<uint8_t, kInitialSize> out{};
  makeQUICInitial(out, &kDCID, &kSCID);
  EXPECT_EQ(Vec(out), ExpectedInitial("11 22 33 44 55 66 77 88", "a1 a2 a3 a4 a5 a6 a7 a8"));
  // Reusing the buffer shows that the old ids do not survive: null ids must read as filler again,
  // not as kDCID and kSCID.
  makeQUICInitial(out, nullptr, nullptr);
  EXPECT_EQ(Vec(out), ExpectedInitial("ee ee ee ee ee ee ee ee", "ee ee ee ee ee ee ee ee"));
  EXPECT_TRUE(IsAcceptedInitial(out));
}

TEST(InitialTest, GoldenWithGUID) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::array<uint8_t, kInitialSize> out{};
  makeQUICInitialWithGUID(out, kGUID, kPeerGUID, &kDCID, &kSCID);

  auto want = ExpectedInitial("11 22 33 44 55 66 77 88", "a1 a2 a3 a4 a5 a6 a7 a8");
  Put(want, 100, Hex("50 50 52 42"));
  Put(want, 104, std::vector<uint8_t>(20, 0));  // type 0, zero nonce
  Put(want, 124, Hex(kGUIDHex));
  Put(want, 156, Hex(kPeerGUIDHex));
  EXPECT_EQ(Vec(out), want);
  // The block holds the GUID without dashes, and the extractor puts them back for a full
  // 32-character one.
  EXPECT_EQ(extractGUIDFromPacket(out).view(), kGUID);
}

TEST(InitialTest, WithGUIDEdgeCases) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::array<uint8_t, kInitialSize> out{};
  // No probe GUID: no identity block; no peer GUID: byte 156 on stays random.
  makeQUICInitialWithGUID(out, "", "", &kDCID, &kSCID);
  EXPECT_EQ(Vec(out), ExpectedInitial("11 22 33 44 55 66 77 88", "a1 a2 a3 a4 a5 a6 a7 a8"));
  EXPECT_TRUE(InitialProbeBlock(out).empty());
  EXPECT_TRUE(extractGUIDFromPacket(out).empty());

  // A short probe GUID leaves the rest of the block zero.
  makeQUICInitialWithGUID(out, "ab-cd", "", nullptr, nullptr);
  auto want = ExpectedInitial("ee ee ee ee ee ee ee ee", "ee ee ee ee ee ee ee ee");
  Put(want, 100, Hex("50 50 52 42"));
  // All 52 bytes are cleared before the four characters go in, so 128..155 must be zero and not
  // filler.
  Put(want, 104, std::vector<uint8_t>(52, 0));
  Put(want, 124, Hex("61 62 63 64"));
  EXPECT_EQ(Vec(out), want);
  // Too short to be a full GUID, so it comes back as stored, without a dash.
  EXPECT_EQ(extractGUIDFromPacket(out).view(), "abcd");

  // A peer GUID long enough to reach the end is cut there.
  std::string long_guid(1100, 'x');
  makeQUICInitialWithGUID(out, "", long_guid, nullptr, nullptr);
  // From byte 156 there is room for 1044 characters; the other 56 of the 1100 are dropped. Byte
  // 155 must stay filler, as no identity block was asked for.
  EXPECT_EQ(out[1199], 'x');
  EXPECT_EQ(out[156], 'x');
  EXPECT_EQ(out[155], 0xEE);
}

TEST(InitialTest, GoldenWithProbe) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  ProbeNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  ProbePacket ping = MakeProbePacket(ProbeType::kPing, kGUID, nonce);
  std::array<uint8_t, kInitialSize> out{};
  makeQUICInitialWithProbe(out, ping);

  auto want = ExpectedInitial("ee ee ee ee ee ee ee ee", "ee ee ee ee ee ee ee ee");
  Put(want, 100, Hex("50 50 52 42"));
  // Four leading bytes, then the 16-byte nonce counting from 00 to 0f, which puts the GUID at 104
  // + 20 = 124.
  Put(want, 104, Hex("00 01 00 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));
  Put(want, 124, Hex(kGUIDHex));
  EXPECT_EQ(Vec(out), want);
  // The reader returns exactly the 52 bytes of the probe, although random filler follows it
  // directly.
  EXPECT_EQ(Vec(InitialProbeBlock(out)), Vec(ping));
  EXPECT_EQ(Classify(out, true), DatagramKind::kInitial);
}

TEST(InitialTest, WithProbeEdgeCases) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::array<uint8_t, kInitialSize> out{};
  const auto bare = ExpectedInitial("ee ee ee ee ee ee ee ee", "ee ee ee ee ee ee ee ee");
  makeQUICInitialWithProbe(out, {});
  EXPECT_EQ(Vec(out), bare);
  // 1097 bytes from 104 would need 1201, one more than the packet has. The builder then writes no
  // marker either, so a reader cannot mistake filler for a probe.
  std::vector<uint8_t> too_long(kInitialSize - kInitialProbeOffset + 1, 0x01);
  makeQUICInitialWithProbe(out, too_long);
  EXPECT_EQ(Vec(out), bare);
  // 1096 bytes end exactly at 1199. The builder's limit is the packet's end, not the 52 bytes that
  // InitialProbeBlock returns.
  std::vector<uint8_t> fits(kInitialSize - kInitialProbeOffset, 0x01);
  makeQUICInitialWithProbe(out, fits);
  EXPECT_EQ(out[1199], 0x01);
  EXPECT_EQ(Vec(std::span(out).subspan(100, 4)), Hex("50 50 52 42"));
}

TEST(InitialTest, GoldenWithWGData) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::vector<uint8_t> data(170);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, kInitialSize> out{};
  makeQUICInitialWithWGData(out, data, kGUID, kPeerGUID, &kDCID, &kSCID);

  auto want = ExpectedInitial("11 22 33 44 55 66 77 88", "a1 a2 a3 a4 a5 a6 a7 a8");
  Put(want, 100, Hex("50 50 52 42"));
  Put(want, 104, std::vector<uint8_t>(20, 0));
  Put(want, 124, Hex(kGUIDHex));
  Put(want, 156, Hex(kPeerGUIDHex));
  // The marker, then the length 170 as 00 aa, high byte first.
  Put(want, 600, Hex("50 57 47 44 00 aa"));
  Put(want, 606, data);
  EXPECT_EQ(Vec(out), want);
  EXPECT_EQ(Vec(InitialWGData(out)), data);
  EXPECT_EQ(InitialSourceCID(out), kSCID);
}

TEST(InitialTest, WGDataLimits) {
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  std::array<uint8_t, kInitialSize> out{};
  std::vector<uint8_t> full(594, 0x42);
  makeQUICInitialWithWGData(out, full, kGUID, "", &kDCID, &kSCID);
  // 594 is 0x0252, a length that needs both bytes and so would expose a swapped order.
  EXPECT_EQ(Vec(std::span(out).subspan(600, 6)), Hex("50 57 47 44 02 52"));
  EXPECT_EQ(Vec(std::span(out).subspan(606)), full);  // fills 606..1199 exactly
  EXPECT_EQ(InitialWGData(out).size(), 594u);

  // One length below the valid range and one above it. The buffer still holds the full packet from
  // before, so EE at 600 also proves that the old marker was wiped. The identity block is written
  // before the length is judged, and therefore stays.
  for (size_t len : {size_t{0}, size_t{595}}) {
    std::vector<uint8_t> data(len, 0x42);
    makeQUICInitialWithWGData(out, data, kGUID, "", &kDCID, &kSCID);
    EXPECT_EQ(Vec(std::span(out).subspan(600, 4)), Hex("ee ee ee ee")) << len;
    EXPECT_TRUE(InitialWGData(out).empty()) << len;
    EXPECT_EQ(Vec(std::span(out).subspan(100, 4)), Hex("50 50 52 42")) << len;
  }
}

TEST(InitialTest, ReadingBlocksOfReceivedInitials) {
  std::vector<uint8_t> d(kInitialSize, 0xEE);
  // The block readers do not look at the header, so this hand-made packet may start with c3 where
  // the builders write c0.
  Put(d, 0, Hex("c3 00 00 00 01"));
  EXPECT_TRUE(InitialProbeBlock(d).empty());
  EXPECT_TRUE(InitialWGData(d).empty());

  // "PWGD" with length 0 or running past the datagram is ignored.
  Put(d, 600, Hex("50 57 47 44 00 00"));
  EXPECT_TRUE(InitialWGData(d).empty());
  Put(d, 604, Hex("02 53"));  // 595: 606 + 595 > 1200
  EXPECT_TRUE(InitialWGData(d).empty());
  // Growing the vector keeps the length field at 604. The same 595 is now accepted, because the
  // reader measures against the datagram it was given and not against 1200.
  d.resize(606 + 595, 0x01);  // a longer datagram holds it
  EXPECT_EQ(InitialWGData(d).size(), 595u);
}

TEST(InitialScratchTest, OneBufferPerThread) {
  InitialBuffer a = InitialScratch();
  EXPECT_EQ(a.data(), InitialScratch().data());
  uint8_t* other = nullptr;
  // Joining first makes the read of other free of a race. Its buffer is gone once the thread ends,
  // so the pointer may be compared but not followed.
  std::thread([&] { other = InitialScratch().data(); }).join();
  EXPECT_NE(other, a.data());
}

}  // namespace
}  // namespace palvenor::connproxy

namespace palvenor::connproxy {
namespace {

// The cloaked forms as the send path builds them from a reader buffer with
// 10 bytes of headroom, and as the receive path takes them apart again.
TEST(CloakedFormsTest, SendAndReceiveThroughTheCodec) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  SeededWireRandom random(5);
  ScopedWireRandom scoped(random);
  // 65536 bytes of message behind the 10 bytes of headroom that the short header fills later.
  std::vector<uint8_t> buf(65546);
  std::span<uint8_t> body = std::span(buf).subspan(kShortHeaderSize);
  // Writes a message with a countable pattern into body and returns a plain copy. The copy is
  // needed because the wrapped form is read back from the same buffer, where the original no
  // longer stands.
  auto fill = [&](uint8_t type, size_t len) {
    for (size_t i = 0; i < len; ++i) body[i] = static_cast<uint8_t>(i + 9);
    body[0] = type;
    body[1] = body[2] = body[3] = 0;
    return std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(len));
  };

  // 1000-byte transport message: 1010 bytes, header then the masked message.
  auto msg = fill(4, 1000);
  auto w = t->Wrap(body, 1000);
  // The header goes into the headroom directly in front of the wrapped bytes, so header and
  // message form one contiguous frame without moving the message.
  fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(buf.data(), kShortHeaderSize), &kDCID);
  std::span<uint8_t> frame = std::span(buf).first(kShortHeaderSize + w->size());
  // A message of this size gets no pad: 10 + 1000.
  EXPECT_EQ(frame.size(), 1010u);
  EXPECT_GE(frame[0], 0x40);
  EXPECT_LE(frame[0], 0x7F);
  EXPECT_EQ(Vec(frame.subspan(1, 8)), Vec(kDCID));
  ASSERT_EQ(Classify(frame, true), DatagramKind::kShortHeader);
  auto p = t->Unwrap(frame.subspan(kShortHeaderSize));
  EXPECT_EQ(Vec(*p), msg);

  // Keepalive: 10 + 32 + n bytes with n in 2..48.
  for (int i = 0; i < 100; ++i) {
    // Filled anew on each pass, since wrapping and unwrapping work on this buffer. The pad length
    // varies, hence the hundred rounds.
    msg = fill(4, 32);
    w = t->Wrap(body, 32);
    fillQUICHeader(std::span<uint8_t, kShortHeaderSize>(buf.data(), kShortHeaderSize), &kDCID);
    frame = std::span(buf).first(kShortHeaderSize + w->size());
    ASSERT_GE(frame.size(), 10u + 32 + 2);
    ASSERT_LE(frame.size(), 10u + 32 + 48);
    ASSERT_EQ(Classify(frame, true), DatagramKind::kShortHeader);
    p = t->Unwrap(frame.subspan(kShortHeaderSize));
    ASSERT_EQ(Vec(*p), msg);
  }

  // Initiation: an Initial whose length field is 148 plus the pad.
  msg = fill(1, 148);
  w = t->Wrap(body, 148);
  InitialBuffer out = InitialScratch();
  makeQUICInitialWithWGData(out, *w, "0123abcd-4567-89ef-0123-456789abcdef", "", &kDCID, &kSCID);
  EXPECT_EQ(Vec(std::span(out).subspan(600, 4)), Hex("50 57 47 44"));
  // Reads the big-endian length back: 00 96 would be 150, the 148-byte message with the smallest
  // pad of 2. The upper bound is 148 + 48 = 196.
  size_t field = size_t{out[604]} << 8 | out[605];
  EXPECT_EQ(field, w->size());
  EXPECT_GE(field, 150u);
  EXPECT_LE(field, 196u);
  // A separate copy plays the received datagram, so uncloaking in it leaves the scratch buffer
  // alone.
  std::vector<uint8_t> received(out.begin(), out.end());
  ASSERT_EQ(Classify(received, true), DatagramKind::kInitial);
  EXPECT_EQ(InitialSourceCID(received), kSCID);
  // Unwrap gets just the bytes the length field covers; with the random filler behind them
  // included, the message could not be recovered.
  p = t->Unwrap(InitialWGData(received));
  EXPECT_EQ(Vec(*p), msg);
}

}  // namespace
}  // namespace palvenor::connproxy
