#include "cmd/palvenor-ui/launch/target_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvenor::uilaunch {
namespace {

TEST(TargetRules, Hosts) {
  for (const std::string& h : std::vector<std::string>{"cam-1.lan", "100.64.0.7", "a", std::string(253, 'a')}) EXPECT_TRUE(ValidHost(h)) << h;
  for (const std::string& h : std::vector<std::string>{"", "-a", ".a", "a..b", "a:b", "fe80::1", "a;b", "$(x)", "a b", "a/b", "a@b",
                              std::string(254, 'a')})
    EXPECT_FALSE(ValidHost(h)) << h;
}

TEST(TargetRules, StreamPaths) {
  for (const std::string& p : std::vector<std::string>{"/live", "/Streaming/Channels/101?transportmode=unicast", "/h264%20main", "/a+b~c"})
    EXPECT_TRUE(ValidStreamPath(p)) << p;
  for (const std::string& p : std::vector<std::string>{"", "live", "/a/../b", "/a@b", "/a b", "/a#b", "/a;b", "/a,b", "/a:b",
                              "/x://y", "/caf\xc3\xa9", "/" + std::string(256, 'a')})
    EXPECT_FALSE(ValidStreamPath(p)) << p;
  EXPECT_TRUE(ValidStreamPath("/" + std::string(255, 'a')));
}

TEST(TargetRules, UsersAndPorts) {
  for (const std::string& u : std::vector<std::string>{"u", "root", "a.b_c-d", std::string(64, 'x')}) EXPECT_TRUE(ValidUser(u)) << u;
  // A name beginning with "-" would reach ssh as an option.
  for (const std::string& u : std::vector<std::string>{"", "-oX", "-a", "a b", "a@b", "a;b", "$(x)", std::string(65, 'x')})
    EXPECT_FALSE(ValidUser(u)) << u;
  EXPECT_FALSE(ValidPort(0));
  EXPECT_TRUE(ValidPort(1));
  EXPECT_TRUE(ValidPort(65535));
  EXPECT_FALSE(ValidPort(65536));
  EXPECT_FALSE(ValidPort(-1));
}

TEST(TargetRules, QuoteEscapes) {
  EXPECT_EQ(Quote("a b"), "\"a b\"");
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace palvenor::uilaunch
