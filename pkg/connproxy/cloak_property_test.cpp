// Property: over many random WireGuard messages, cloaking and uncloaking
// gives back exactly the message. Transport data that was not padded is
// never shortened (whatever its bytes), and our own padded keepalives and
// handshakes always lose their padding.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pkg/connproxy/cloak.h"
#include "pkg/connproxy/wire.h"
#include "pkg/connproxy/wire_random.h"

namespace palvenor::connproxy {
namespace {

TEST(CloakPropertyTest, UnwrapRestoresEveryMessage) {
  constexpr int kMessages = 100000;
  std::mt19937_64 gen(20261217);
  SeededWireRandom pad_random(42);
  ScopedWireRandom scoped(pad_random);
  CloakCodec codec(MaskFromKey(kCloakingKey), kDefaultMaxPad);

  std::vector<uint8_t> buf(2048);
  int transport = 0, small_transport = 0, byte32_matches = 0, keepalives = 0, handshakes = 0;
  for (int i = 0; i < kMessages; ++i) {
    uint8_t type;
    size_t len;
    switch (gen() % 8) {
      case 0: type = 4, len = kWGKeepaliveSize; break;
      case 1: type = static_cast<uint8_t>(1 + gen() % 3), len = WGBaseLength(type); break;
      case 2:  // the lengths a ciphertext byte could be mistaken for a pad at
        type = 4, len = kWGKeepaliveSize + 16 * (1 + gen() % 15);
        break;
      case 3:  // near the tunnel MTU WireGuard stops padding to 16
        type = 4, len = 288 + gen() % 1200;
        break;
      default: type = 4, len = kWGKeepaliveSize + 16 * (1 + gen() % 88); break;
    }
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(gen());
    msg[0] = type;
    msg[1] = msg[2] = msg[3] = 0;
    if (type == 4 && len > 32 && len <= 287 && gen() % 4 == 0) {
      // Make the byte at the keepalive's pad position equal the would-be pad.
      msg[32] = static_cast<uint8_t>(len - 32);
    }

    std::copy(msg.begin(), msg.end(), buf.begin());
    size_t wrapped = codec.Wrap(buf, len);
    bool padded = type != 4 || len == kWGKeepaliveSize;
    if (padded) {
      ASSERT_GE(wrapped, len + 2) << "message " << i;
      ASSERT_LE(wrapped, len + 48) << "message " << i;
    } else {
      ASSERT_EQ(wrapped, len) << "message " << i;
    }
    size_t unwrapped = codec.Unwrap(std::span(buf).first(wrapped));
    ASSERT_EQ(unwrapped, len) << "message " << i << " type " << int(type) << " length " << len;
    ASSERT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin())) << "message " << i;

    if (type == 4 && len == kWGKeepaliveSize) ++keepalives;
    if (type != 4) ++handshakes;
    if (type == 4 && len > kWGKeepaliveSize) {
      ++transport;
      if (len <= 287) ++small_transport;
      if (len <= 287 && msg[32] == len - 32) ++byte32_matches;
    }
  }
  // Every kind was exercised, including the transport messages whose byte 32
  // equals their length minus 32.
  EXPECT_GT(keepalives, 10000);
  EXPECT_GT(handshakes, 10000);
  EXPECT_GT(small_transport, 10000);
  EXPECT_GT(byte32_matches, 2000);
  EXPECT_GT(transport, 60000);
}

}  // namespace
}  // namespace palvenor::connproxy
