/*
 * Checks that batch lookup drops texts it cannot resolve and keeps the rest under their original
 * text, while single lookup reports failure.
 */
#include "intern/wireguard/resolve.h"

#include <gtest/gtest.h>

namespace palvenor::wireguard {
namespace {

TEST(ResolveTest, LiteralsNamesAndBadTexts) {
  // "localhost" comes from the hosts file: no network is asked.
  auto got = ResolveUDPAddrs({"198.51.100.7:51820", "[2001:db8::1]:51820", "localhost:4000", "localhost:4000",
                              "198.51.100.7", "x:99999", ":5", ""});
  // Eight texts leave three entries: the repeated localhost text shares one key, and the last four
  // lack a port, exceed 65535, lack a host or are empty.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("198.51.100.7:51820").String(), "198.51.100.7:51820");
  EXPECT_EQ(got.at("[2001:db8::1]:51820").String(), "[2001:db8::1]:51820");
  EXPECT_EQ(got.at("localhost:4000").String(), "127.0.0.1:4000");

  auto one = ResolveUDPAddr("localhost:51820");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->String(), "127.0.0.1:51820");
  EXPECT_EQ(ResolveUDPAddr("127.0.0.128:40000")->String(), "127.0.0.128:40000");
  for (const char* bad : {"198.51.100.7", "198.51.100.7:70000", "198.51.100.7:x", ":51820"}) {
    EXPECT_FALSE(ResolveUDPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace palvenor::wireguard
