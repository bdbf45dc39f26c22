/*
 * Runs the two comparison functions on hand-made values, with no device involved. The list cases
 * cover both search methods of ipNetsEqual, and the peer cases set one field of the entry at a
 * time against a single device record, so a failure points to one comparison.
 */
#include "intern/wireguard/sync_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

// The device write's comparison of a wanted entry with the device's record;
// the peer set's rules are tested with the peer plan (intern/peerplan).
namespace palvenor::wireguard {
namespace {

using std::chrono::seconds;
using V = std::vector<std::string>;

// Different n from 0 to 255 give different keys; the fixed last byte keeps even K(0) from being
// all zeros.
Key K(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[31] = 0x42;
  return Key(b);
}
// Dereferences the parse result unchecked, so the text must be a valid prefix.
IPPrefix P(const char* text) { return *IPPrefix::Parse(text); }

TEST(IpNetsEqualTest, Cases) {
  struct Case {
    V a, b;
    bool want;
  };
  auto list = [](const V& v) {
    std::vector<IPPrefix> out;
    for (const auto& s : v) out.push_back(P(s.c_str()));
    return out;
  };
  std::vector<Case> cases = {
      {{}, {}, true},
      {{"10.0.0.1/32"}, {"10.0.0.1/32"}, true},
      {{"10.0.0.1/32", "10.8.0.0/18"}, {"10.8.0.0/18", "10.0.0.1/32"}, true},
      {{"10.0.0.1/32"}, {"10.0.0.1/32", "10.0.0.2/32"}, false},
      {{"10.0.0.1/32"}, {"10.0.0.1/31"}, false},
      {{"10.0.0.1/32"}, {}, false},
  };
  // Forty prefixes exceed the limit of 16 for the linear search, so these two cases take the
  // sorted branch; the reversed copy shows that order is ignored there too.
  V many_a, many_b;
  for (int i = 0; i < 40; ++i) many_a.push_back(fmt::format("10.1.{}.0/24", i));
  many_b.assign(many_a.rbegin(), many_a.rend());
  cases.push_back({many_a, many_b, true});
  many_b[3] = "10.2.0.0/24";
  cases.push_back({many_a, many_b, false});
  for (const auto& c : cases) {
    EXPECT_EQ(ipNetsEqual(list(c.a), list(c.b)), c.want) << fmt::format("{} vs {}", fmt::join(c.a, ","),
                                                                         fmt::join(c.b, ","));
  }
}

TEST(PeerUnchangedTest, ComparesOnlyWhatTheEntrySets) {
  DevicePeer dp{.public_key = K(1), .endpoint = *AddrPort::Parse("198.51.100.7:51820"),
                .persistent_keepalive = seconds(25), .allowed_ips = {P("10.8.0.2/32")}};
  // The entry sets no endpoint, keepalive or allowed IP replacement, so there is nothing to
  // compare, and the remove flag plays no part.
  EXPECT_TRUE(peerUnchanged(dp, PeerConfig{.public_key = K(1), .remove = true}));
  EXPECT_TRUE(peerUnchanged(dp, PeerConfig{.public_key = K(1), .endpoint = *AddrPort::Parse("[::ffff:198.51.100.7]:51820")}));
  EXPECT_FALSE(peerUnchanged(dp, PeerConfig{.public_key = K(1), .endpoint = *AddrPort::Parse("198.51.100.7:51821")}));
  EXPECT_FALSE(peerUnchanged(dp, PeerConfig{.public_key = K(1), .endpoint = *AddrPort::Parse("198.51.100.8:51820")}));
  EXPECT_FALSE(peerUnchanged(DevicePeer{}, PeerConfig{.endpoint = *AddrPort::Parse("198.51.100.7:51820")}));
  EXPECT_TRUE(peerUnchanged(dp, PeerConfig{.persistent_keepalive = seconds(25)}));
  EXPECT_FALSE(peerUnchanged(dp, PeerConfig{.persistent_keepalive = seconds(0)}));
  EXPECT_TRUE(peerUnchanged(dp, PeerConfig{.replace_allowed_ips = true, .allowed_ips = {P("10.8.0.2/32")}}));
  // Replacing with an empty list would clear the device's one prefix, so this counts as a change.
  EXPECT_FALSE(peerUnchanged(dp, PeerConfig{.replace_allowed_ips = true}));
  // Allowed IPs that are not replaced are not compared.
  EXPECT_TRUE(peerUnchanged(dp, PeerConfig{.allowed_ips = {P("10.9.0.0/16")}}));
}

}  // namespace
}  // namespace palvenor::wireguard
