/*
 * Checks the key type against a published Curve25519 vector, its own text forms and, where it is
 * installed, the wg tool. The table of base64 texts runs through both readers, which differ only
 * in how they treat spare bits.
 */
#include "intern/wgkey/wgkey.h"

#include <gtest/gtest.h>

#include "intern/system/runner.h"

namespace palvenor::wgkey {
namespace {

TEST(WgKey, KnownVector) {
  // Curve25519 test vector (Alice's key pair).
  auto priv = Key::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_TRUE(priv);
  auto pub = priv->PublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Hex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(WgKey, GeneratedKeysAreClampedAndDistinct) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_FALSE(a->private_key.IsZero());
  const auto& bytes = a->private_key.bytes();
  // These three masks undo nothing but read back the clamping: low three bits clear, top bit
  // clear, next bit set.
  EXPECT_EQ(bytes[0] & 7, 0);
  EXPECT_EQ(bytes[31] & 0x80, 0);
  EXPECT_EQ(bytes[31] & 0x40, 0x40);
  // Derives the public key again, so the pair's two halves are shown to belong together.
  EXPECT_EQ(a->private_key.PublicKey().value(), a->public_key);
}

TEST(WgKey, TextFormsRoundTrip) {
  Key k = Key::GeneratePrivate();
  std::string text = k.Base64();
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(Key::FromBase64(text).value(), k);
  EXPECT_EQ(Key::FromCanonicalBase64(text).value(), k);
  EXPECT_EQ(Key::FromHex(k.Hex()).value(), k);
  // A default key is 32 zero bytes, which encode as 43 "A" characters and the padding.
  EXPECT_EQ(Key().Base64(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_TRUE(Key().IsZero());
  // Upper-case hex is accepted on input, but Hex always prints lower case.
  EXPECT_EQ(Key::FromHex(std::string(64, 'F')).value().Hex(), std::string(64, 'f'));
}

TEST(WgKey, Base64Texts) {
  // canonical: whether FromCanonicalBase64 takes the text; lenient: whether
  // FromBase64 does (it ignores stray bits in the last character).
  struct Case {
    const char* text;
    bool lenient;
    bool canonical;
  };
  const Case cases[] = {
      {"kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4Gs=", true, true},
      {"kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4Gt=", true, false},  // stray low bits
      {"", false, false},
      {"short=", false, false},
      {"AAAA", false, false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, false},   // no padding
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false, false},  // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!=", false, false},
      {"kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4G*=", false, false},
      {"kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4G==", false, false},
  };
  for (const auto& c : cases) {
    auto lenient = Key::FromBase64(c.text);
    auto canonical = Key::FromCanonicalBase64(c.text);
    EXPECT_EQ(bool(lenient), c.lenient) << c.text;
    EXPECT_EQ(bool(canonical), c.canonical) << c.text;
    // Both readers' failures go through the same checks; a result that holds a key has no error to
    // look at and is skipped.
    for (const auto* r : {&lenient, &canonical}) {
      if (*r) continue;
      EXPECT_TRUE((*r).error().text().starts_with("invalid key")) << c.text;
      // "kBK9" begins the key-like rows, so finding it in a message would mean that the input had
      // been quoted.
      EXPECT_EQ((*r).error().text().find("kBK9"), std::string::npos) << c.text;
    }
  }
}

TEST(WgKey, BadHexAndBytes) {
  EXPECT_FALSE(Key::FromHex(std::string(63, 'a')));
  // The length is right here, so only the digit check can refuse it; the line above covers the
  // length.
  EXPECT_FALSE(Key::FromHex(std::string(64, 'g')));
  EXPECT_FALSE(Key::FromBytes("abc", 3));
}

TEST(WgKey, MatchesWgTool) {
  if (!system::LookPath("wg")) GTEST_SKIP() << "wg (wireguard-tools) not installed";
  auto kp = GenerateKeyPair().value();
  // wg pubkey reads the private key from standard input, which also keeps it off the command line,
  // where other processes could see it.
  auto res = system::GetRunner().RunChecked({.argv = {"wg", "pubkey"}, .input = kp.private_key.Base64() + "\n"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->out, kp.public_key.Base64() + "\n");
}

}  // namespace
}  // namespace palvenor::wgkey
