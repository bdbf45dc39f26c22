#include <gtest/gtest.h>

#include "intern/system/runner.h"
#include "intern/wgkey/wgkey.h"

namespace palvenor::wgkey {
namespace {

Key FromHex(std::string_view hex) {
  Key k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(WgKey, KnownVector) {
  // Curve25519 test vector (Alice's key pair).
  Key priv = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = PublicKey(priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(WgKey, GeneratedKeysAreClampedAndDistinct) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(a->private_key[0] & 7, 0);
  EXPECT_EQ(a->private_key[31] & 0x80, 0);
  EXPECT_EQ(a->private_key[31] & 0x40, 0x40);
  EXPECT_EQ(PublicKey(a->private_key).value(), a->public_key);
}

TEST(WgKey, Base64) {
  auto kp = GenerateKeyPair().value();
  std::string text = ToBase64(kp.private_key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(ParseBase64(text).value(), kp.private_key);
  for (const char* bad : {"", "short=", "AAAA", "kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4G*=",
                          "kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4Gt=", "kBK9bF8SjMBvXo3wzGvZYrWEpmJ4TQ3QaJPfMF2q4G=="}) {
    auto r = ParseBase64(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().text().find("kBK9"), std::string::npos);
    }
  }
}

TEST(WgKey, MatchesWgTool) {
  if (!system::LookPath("wg")) GTEST_SKIP() << "wg (wireguard-tools) not installed";
  auto kp = GenerateKeyPair().value();
  auto res = system::GetRunner().RunChecked({.argv = {"wg", "pubkey"}, .input = ToBase64(kp.private_key) + "\n"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->out, ToBase64(kp.public_key) + "\n");
}

}  // namespace
}  // namespace palvenor::wgkey
