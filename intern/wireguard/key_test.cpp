/*
 * Checks that keys survive the trip through hex and base64, that a public key matches a published
 * Curve25519 pair, and that malformed input gives a failed Result.
 */
#include "intern/wireguard/key.h"

#include <gtest/gtest.h>

namespace palvenor::wireguard {
namespace {

TEST(KeyTest, PublicKeyOfKnownVector) {
  // Curve25519 test vector: Alice's private and public key.
  auto priv = Key::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto pub = priv->PublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(KeyTest, TextForms) {
  Key k = Key::GeneratePrivate();
  EXPECT_FALSE(k.IsZero());
  // Clamping clears the low three bits of the first byte, so this holds for every generated key.
  EXPECT_EQ(k.bytes()[0] & 7, 0);
  auto b64 = Key::FromBase64(k.Base64());
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, k);
  auto hex = Key::FromHex(k.Hex());
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, k);
  EXPECT_EQ(Key().Base64(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_TRUE(Key().IsZero());
  EXPECT_TRUE(Key::FromHex(std::string(64, 'F')));
}

TEST(KeyTest, BadTexts) {
  // A key takes exactly 44 base64 characters, the last one a padding sign; shorter text and wrong
  // padding must fail.
  for (const char* bad : {"", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!="}) {
    EXPECT_FALSE(Key::FromBase64(bad)) << bad;
  }
  EXPECT_FALSE(Key::FromHex(std::string(63, 'a')));
  EXPECT_FALSE(Key::FromHex(std::string(64, 'g')));
  EXPECT_FALSE(Key::FromBytes("abc", 3));
}

}  // namespace
}  // namespace palvenor::wireguard
