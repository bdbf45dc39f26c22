/*
 * Pins the input rules at their edges with tables of value and expected verdict, run through the
 * checks and printed on a mismatch. Length limits are tested on both sides, the last accepted size
 * and the one after it.
 */
#include "cmd/palvenor-ui/camera/target_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace palvenor::camera {
namespace {

TEST(TargetRules, Hosts) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"cam-1.lan", true},   {"100.64.0.7", true}, {"a", true},         {std::string(253, 'a'), true},
      {"-a", false},         {".a", false},        {"a..b", false},     {"a:b", false},
      {"fe80::1", false},    {"", false},          {"a b", false},      {"a_b", false},
      {"caméra", false},     {"a/b", false},       {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.host), c.ok) << c.host;
}

TEST(TargetRules, StreamPaths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/live", true},
      {"/Streaming/Channels/101?transportmode=unicast", true},
      {"/h264%20main", true},
      {"/a+b~c_d-e.f&g=h", true},
      {"/" + std::string(255, 'a'), true},
      {"/" + std::string(256, 'a'), false},
      {"live", false},
      {"/a/../b", false},
      {"/a@b", false},
      {"/a b", false},
      {"/a#b", false},
      {"/a:b", false},
      {"/a;b", false},
      {"/a,b", false},
      {"/x://y", false},
      {"/é", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validStreamPath(c.path), c.ok) << c.path;
}

TEST(TargetRules, UserNamesAndPorts) {
  EXPECT_TRUE(validUserName("admin"));
  EXPECT_TRUE(validUserName("a.b_c-d9"));
  EXPECT_TRUE(validUserName(std::string(64, 'u')));
  EXPECT_FALSE(validUserName(std::string(65, 'u')));
  EXPECT_FALSE(validUserName("a@b"));
  EXPECT_FALSE(validUserName("a b"));
  // The check itself refuses an empty name, so a caller that allows one must test for it first.
  EXPECT_FALSE(validUserName(""));
  EXPECT_TRUE(validPort(1));
  EXPECT_TRUE(validPort(65535));
  EXPECT_FALSE(validPort(0));
  EXPECT_FALSE(validPort(65536));
  EXPECT_FALSE(validPort(-1));
}

}  // namespace
}  // namespace palvenor::camera
