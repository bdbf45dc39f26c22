/*
 * Checks the cloaking byte by byte: masks derived from keys and digests, padding added by Wrap and
 * removed by Unwrap, and the round trip through the XOR transform. The golden tests script the
 * random values and compare exact bytes, while the range tests use a seeded source or step through
 * the indexes. Such a source must be in place before the Wrap call that draws from it.
 */
#include "pkg/connproxy/cloak.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pkg/connproxy/transform.h"
#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_testing.h"

namespace palvenor::connproxy {
namespace {

using testing::Hex;
using testing::ScriptedRandom;

// A WireGuard message of the given type and length: the 4-byte type field,
// then a counting pattern.
std::vector<uint8_t> Message(uint8_t type, size_t len) {
  std::vector<uint8_t> m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  if (len >= 4) {
    m[0] = type;
    m[1] = m[2] = m[3] = 0;
  }
  return m;
}

// A buffer holding msg with `room` spare bytes behind it.
std::vector<uint8_t> WithRoom(const std::vector<uint8_t>& msg, size_t room) {
  std::vector<uint8_t> buf(msg);
  // The filler counts as room: tests pass the whole vector to Wrap, which takes buf.size() - len
  // as an upper bound for the pad.
  buf.resize(msg.size() + room, 0xAB);
  return buf;
}

TEST(CloakMaskTest, FrozenKeyGivesFrozenMask) {
  // The network's wire constant: never changes.
  EXPECT_EQ(MaskFromKey(kCloakingKey), (CloakMask{0x20, 0x12, 0x3a, 0x90}));
  EXPECT_EQ(MaskFromKey(""), kFallbackMask);
}

TEST(CloakMaskTest, MaskNeverTurnsAWireGuardMessageIntoAnotherForm) {
  // A masked WireGuard message, framed or not, must not look like a probe,
  // a plain message, a short header or an Initial.
  for (const CloakMask& mask : {MaskFromKey(kCloakingKey), kFallbackMask}) {
    CloakCodec codec(mask, kDefaultMaxPad);
    for (uint8_t type = 1; type <= 4; ++type) {
      // With the keyed mask the results are 0x21..0x24, top bits 00; with the fallback they are
      // 0x9b, 0x98, 0x99 and 0x9e, top bits 10. Both miss 01 (short header) and 11 (Initial).
      uint8_t b = static_cast<uint8_t>(type ^ mask[0]);
      EXPECT_NE(b, 0) << int(type);
      EXPECT_FALSE(b >= 1 && b <= 4) << int(type);
      EXPECT_NE(b & 0xC0, 0x40) << int(type);
      EXPECT_NE(b & 0xC0, 0xC0) << int(type);

      // 96 is 32 plus 64, a length real transport data can have, so type 4 is masked but not
      // padded here.
      size_t len = type == 4 ? 96 : WGBaseLength(type);
      std::vector<uint8_t> frame(kShortHeaderSize, 0);
      // 0x55 has top bits 01, the short-header form, so the frame must be classified by this
      // header and not by the cloaked message behind it.
      frame[0] = 0x55;
      std::vector<uint8_t> msg = WithRoom(Message(type, len), 64);
      size_t n = codec.Wrap(msg, len);
      frame.insert(frame.end(), msg.begin(), msg.begin() + static_cast<long>(n));
      EXPECT_EQ(Classify(frame, true), DatagramKind::kShortHeader) << int(type);
      EXPECT_EQ(Classify(std::span(msg).first(n), true), DatagramKind::kCloaked) << int(type);
    }
  }
}

TEST(CloakMaskTest, DigestWithZeroBytesOneToThree) {
  // SHA-256("aaazmrvx") starts 72 00 00 00 fb.
  EXPECT_EQ(MaskFromKey("aaazmrvx"), (CloakMask{0x72, 0xfb, 0x00, 0x00}));
  std::array<uint8_t, 32> digest{};
  digest[0] = 0x33;
  EXPECT_EQ(MaskFromDigest(digest), (CloakMask{0x33, 0xff, 0x00, 0x00}));
  // One non-zero byte among 1..3 is enough to leave the digest bytes as they are, zeros included.
  digest[2] = 0x01;
  EXPECT_EQ(MaskFromDigest(digest), (CloakMask{0x33, 0x00, 0x01, 0x00}));
}

TEST(CloakCodecTest, GoldenPaddedInitiation) {
  // Pad length 2 + (3 % 47) = 5; pad bytes from 0xccbbaa9988776655, least
  // significant first, the first replaced by the length.
  ScriptedRandom random({3, 0xccbbaa9988776655ULL});
  ScopedWireRandom scoped(random);
  auto msg = Message(1, 148);
  auto buf = WithRoom(msg, 64);
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  size_t n = codec.Wrap(buf, 148);

  std::vector<uint8_t> want = msg;
  // 1 ^ 0x20 = 0x21, and the three zero bytes after the type become the mask bytes themselves. The
  // pad further back is not masked.
  auto head = Hex("21 12 3a 90");
  std::copy(head.begin(), head.end(), want.begin());
  auto pad = Hex("05 66 77 88 99");
  want.insert(want.end(), pad.begin(), pad.end());
  ASSERT_EQ(n, 153u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 153), want);

  EXPECT_EQ(codec.Unwrap(std::span(buf).first(n)), 148u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 148), msg);
}

TEST(CloakCodecTest, GoldenPaddedKeepalive) {
  // Keepalive pads leave out multiples of 16: index 58 % 44 = 14 is the 15th
  // allowed length, 17. Pad bytes from three values.
  ScriptedRandom random({58, 0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL, 0x1817161514131211ULL});
  ScopedWireRandom scoped(random);
  auto msg = Message(4, 32);
  auto buf = WithRoom(msg, 64);
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  size_t n = codec.Wrap(buf, 32);

  std::vector<uint8_t> want = msg;
  auto head = Hex("24 12 3a 90");
  std::copy(head.begin(), head.end(), want.begin());
  // Seventeen bytes take two whole values and the lowest byte of the third, 0x11. The first byte
  // is 0x11 for another reason: it is the length 17, written over the drawn 0x01.
  auto pad = Hex("11 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11");
  want.insert(want.end(), pad.begin(), pad.end());
  ASSERT_EQ(n, 49u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 49), want);
  EXPECT_EQ(random.left(), 0u);
  EXPECT_EQ(codec.Unwrap(std::span(buf).first(n)), 32u);
}

TEST(CloakCodecTest, KeepalivePadLengthsAvoidMultiplesOf16) {
  // Every index maps to a length in 2..47 that is not 16 or 32, each once.
  std::vector<int> seen(64, 0);
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  // The 44 indexes are 48 - 3 - 1. The mapping skips at each multiple: index 13 gives 15 and 14
  // gives 17, 28 gives 31 and 29 gives 33, and the last, 43, gives 47.
  for (uint64_t index = 0; index < 44; ++index) {
    ScriptedRandom random({index});
    ScopedWireRandom scoped(random);
    auto buf = WithRoom(Message(4, 32), 64);
    size_t n = codec.Wrap(buf, 32) - 32;
    ASSERT_GE(n, 2u);
    ASSERT_LE(n, 47u);
    EXPECT_NE(n % 16, 0u);
    EXPECT_EQ(buf[32], n);
    ++seen[n];
  }
  for (size_t n = 2; n <= 47; ++n) EXPECT_EQ(seen[n], n % 16 == 0 ? 0 : 1) << n;
}

TEST(CloakCodecTest, GoldenMaskedTransportIsNotPadded) {
  auto msg = Message(4, 1000);
  auto buf = WithRoom(msg, 64);
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  ScriptedRandom random;
  ScopedWireRandom scoped(random);
  ASSERT_EQ(codec.Wrap(buf, 1000), 1000u);
  EXPECT_EQ(random.fast_calls(), 0u);
  EXPECT_EQ(Hex("24 12 3a 90"), std::vector<uint8_t>(buf.begin(), buf.begin() + 4));
  EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), buf.begin() + 4));
  // The excess over 32 is 968, which no single byte can equal, so the message stays whole whatever
  // byte 32 holds.
  EXPECT_EQ(codec.Unwrap(std::span(buf).first(1000)), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000), msg);
}

TEST(CloakCodecTest, ShortBuffersAreLeftAlone) {
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  std::vector<uint8_t> buf = {1, 0, 0, 0xAA, 0xAA};
  // The minimum applies to len and not to the buffer: buf has 5 bytes, yet a 3-byte message is not
  // even masked.
  EXPECT_EQ(codec.Wrap(buf, 3), 3u);
  EXPECT_EQ(codec.Unwrap(std::span(buf).first(3)), 3u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 0, 0, 0xAA, 0xAA}));
}

TEST(CloakCodecTest, UnwrapOfUnknownTypeReturnsWholeUnmaskedFrame) {
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  for (uint8_t type : {uint8_t{0}, uint8_t{5}, uint8_t{0xFF}}) {
    std::vector<uint8_t> plain(200, 0x10);
    plain[0] = type;
    std::vector<uint8_t> frame = plain;
    // XOR undoes itself, so masking the plain bytes makes a cloaked frame. Unwrap must remove the
    // mask even when it finds no fixed length for the type.
    codec.ApplyMask(frame);
    EXPECT_EQ(codec.Unwrap(frame), 200u) << int(type);
    EXPECT_EQ(frame, plain) << int(type);
  }
}

TEST(CloakCodecTest, InitiationPadsWithinRange) {
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  SeededWireRandom random(7);
  ScopedWireRandom scoped(random);
  std::vector<int> seen(64, 0);
  // 4000 draws over 47 possible lengths give about 85 each, and the fixed seed makes the outcome
  // repeatable.
  for (int i = 0; i < 4000; ++i) {
    auto buf = WithRoom(Message(1, 148), 64);
    size_t n = codec.Wrap(buf, 148);
    ASSERT_GE(n, 150u);
    ASSERT_LE(n, 196u);
    EXPECT_EQ(buf[148], n - 148);
    ++seen[n - 148];
    ASSERT_EQ(codec.Unwrap(std::span(buf).first(n)), 148u);
  }
  for (int pad = 2; pad <= 48; ++pad) EXPECT_GT(seen[pad], 0) << pad;
}

TEST(CloakCodecTest, PaddingIsLimitedToTheRoom) {
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  SeededWireRandom random(11);
  ScopedWireRandom scoped(random);
  for (int i = 0; i < 200; ++i) {
    // Room 5 is below the limit of 48, so pads run from 2 to 5 and totals from 94 to 97.
    auto buf = WithRoom(Message(2, 92), 5);
    size_t n = codec.Wrap(buf, 92);
    ASSERT_GE(n, 94u);
    ASSERT_LE(n, 97u);
    EXPECT_EQ(codec.Unwrap(std::span(buf).first(n)), 92u);
  }
  // Room for one byte: sent unpadded, still read back whole.
  auto buf = WithRoom(Message(3, 64), 1);
  // With room 1 the limit drops below 2, and padPacket returns before it draws or writes anything.
  EXPECT_EQ(codec.Wrap(buf, 64), 64u);
  EXPECT_EQ(codec.Unwrap(std::span(buf).first(64)), 64u);
}

TEST(CloakCodecTest, MaxPadBelowTwoCountsAsTwo) {
  CloakCodec codec(MaskFromKey(kCloakingKey), 0);
  EXPECT_EQ(codec.max_pad(), 2);
  auto buf = WithRoom(Message(1, 148), 64);
  // With limit 2 the choice is 2 + FastUniform(1), which can only be 2, so no scripted source is
  // needed.
  EXPECT_EQ(codec.Wrap(buf, 148), 150u);
  EXPECT_EQ(buf[148], 2);
}

// Frames as another node may send them: unmasked message plus a pad whose
// first byte is the given value.
struct UnwrapCase {
  const char* name;
  uint8_t type;
  size_t base_len;   // message length before the pad
  size_t pad_len;    // bytes appended
  // The value -2 goes with pad_len 0: nothing is appended, and byte 32 is set to base_len - 32
  // instead.
  int pad_byte;      // first appended byte, -1 for the pad length itself
  size_t want;
};

// Handshakes and cookie replies have one fixed length, so a matching pad byte is enough, even for
// a pad of 1. Type 4 comes in many lengths, so its pad must also lie in 2..48 and not be a
// multiple of 16: pads of 49 and 1 are kept, giving 81 and 33.
TEST(CloakCodecTest, UnwrapStripsOnlyWhatPaddingCouldHaveMade) {
  const UnwrapCase cases[] = {
      {"initiation padded", 1, 148, 20, -1, 148},
      {"response padded", 2, 92, 2, -1, 92},
      {"cookie padded", 3, 64, 48, -1, 64},
      {"initiation one-byte pad", 1, 148, 1, -1, 148},
      {"initiation wrong pad byte", 1, 148, 20, 19, 168},
      {"keepalive padded 17", 4, 32, 17, -1, 32},
      {"keepalive padded 47", 4, 32, 47, -1, 32},
      {"keepalive padded 2", 4, 32, 2, -1, 32},
      // A transport message of 48 or 64 bytes whose byte 32 happens to equal
      // 16 or 32 is real data, not a padded keepalive.
      {"transport 48 byte 32 = 16", 4, 48, 0, -2, 48},
      {"transport 64 byte 32 = 32", 4, 64, 0, -2, 64},
      {"transport 80 byte 32 = 48", 4, 80, 0, -2, 80},
      {"transport 272 byte 32 = 240", 4, 272, 0, -2, 272},
      // Longer than any pad this network makes.
      {"keepalive pad 49", 4, 32, 49, -1, 81},
      {"keepalive pad 1", 4, 32, 1, -1, 33},
  };
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);
  for (const auto& c : cases) {
    std::vector<uint8_t> frame = Message(c.type, c.base_len);
    for (size_t i = 0; i < c.pad_len; ++i) frame.push_back(0x5A);
    if (c.pad_len > 0) frame[c.base_len] = c.pad_byte == -1 ? static_cast<uint8_t>(c.pad_len) : c.pad_byte;
    if (c.pad_byte == -2) frame[32] = static_cast<uint8_t>(c.base_len - 32);
    // Masked directly, because Wrap would choose its own pad and could not produce the odd ones
    // listed above.
    codec.ApplyMask(frame);
    EXPECT_EQ(codec.Unwrap(frame), c.want) << c.name;
  }
}

TEST(XORTransformTest, WrapsAndUnwrapsInPlace) {
  auto t = NewXORTransform(kDefaultMaxPad, kCloakingKey);
  EXPECT_EQ(t->Mask(), (CloakMask{0x20, 0x12, 0x3a, 0x90}));
  EXPECT_EQ(t->MaxPad(), 48);
  auto buf = WithRoom(Message(1, 148), 64);
  auto wrapped = t->Wrap(buf, 148);
  ASSERT_TRUE(wrapped.has_value());
  // The same address shows that the transform works in the caller's buffer; after unwrapping, the
  // message still starts at its front.
  EXPECT_EQ(wrapped->data(), buf.data());
  EXPECT_GE(wrapped->size(), 150u);
  auto unwrapped = t->Unwrap(*wrapped);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(unwrapped->data(), buf.data());
  EXPECT_EQ(std::vector<uint8_t>(unwrapped->begin(), unwrapped->end()), Message(1, 148));
  EXPECT_EQ(NewXORTransform(1, "")->Mask(), kFallbackMask);
  EXPECT_EQ(NewXORTransform(1, "")->MaxPad(), 2);
}

}  // namespace
}  // namespace palvenor::connproxy
