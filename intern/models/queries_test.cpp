/*
 * Checks the peer capability and online tests, the MTU rules and the port definition parser,
 * mainly with tables of inputs around each boundary. Times are passed in directly except in one
 * place, where a fake clock replaces the process-wide one for the overload that reads the time
 * itself.
 */
#include <gtest/gtest.h>

#include "intern/common/clock.h"
#include "intern/models/config.h"
#include "intern/models/queries.h"

namespace palvenor::models {
namespace {

// The table has numeric against textual order (1.3.10), suffixes, missing parts, parts without a
// leading digit, and a negative minor.
TEST(Queries, HasCloakByVersion) {
  struct Case {
    const char* version;
    bool cloak;
  } cases[] = {
      {"1.3.1", true},  {"1.4.0", true},   {"2.0.0", true},  {"1.3.10", true}, {"1.3.1-rc", true},
      {"1.3.0", false}, {"1.2.9", false},  {"1.3", false},   {"0.9.9", false}, {"", false},
      {"x.3.1", false}, {"1.x.1", false},  {"1.3.x", false}, {"10.0.0", true}, {"1.3.1.7.9", true},
      {"1.-3.1", false},
  };
  for (const auto& c : cases) {
    Peer p{.Version = c.version};
    EXPECT_EQ(p.HasCloak(), c.cloak) << c.version;
    // Without capabilities probe and identity support follow the version.
    EXPECT_EQ(p.HasProbe(), c.cloak) << c.version;
    EXPECT_EQ(p.HasTunnelID(), c.cloak) << c.version;
  }
}

TEST(Queries, Capabilities) {
  // The version is too old to imply anything, so the results come from the words alone, with the
  // blanks around them ignored. Probe and tunnel identity do not imply cloak.
  Peer p{.Version = "1.2.0", .Capabilities = " probe , peerid "};
  EXPECT_TRUE(p.HasProbe());
  EXPECT_TRUE(p.HasTunnelID());
  EXPECT_FALSE(p.HasCloak());
  EXPECT_TRUE(p.HasCapability("peerid"));

  // Capability words are case-sensitive.
  Peer upper{.Version = "1.0.0", .Capabilities = "Cloak"};
  EXPECT_FALSE(upper.HasCloak());
  Peer cloak{.Version = "1.0.0", .Capabilities = "x,cloak"};
  EXPECT_TRUE(cloak.HasCloak());
  EXPECT_TRUE(cloak.HasProbe());
  EXPECT_TRUE(cloak.HasTunnelID());

  Self s{.Capabilities = "cloak, probe"};
  EXPECT_TRUE(s.HasCapability("probe"));
  EXPECT_FALSE(s.HasCapability("Probe"));
}

TEST(Queries, IsOnline) {
  Time now = Time::FromUnix(1'800'000'000);
  Peer p;
  EXPECT_TRUE(p.IsOnline(now));  // the server gave no time
  // 300 seconds is the last age that counts as online; 301 is the first that does not.
  p.ConnectedHub = now.Add(-std::chrono::seconds(300));
  EXPECT_TRUE(p.IsOnline(now));
  p.ConnectedHub = now.Add(-std::chrono::seconds(301));
  EXPECT_FALSE(p.IsOnline(now));

  auto clock = std::make_shared<FakeClock>(now);
  SetClock(clock);
  p.ConnectedHub = now.Add(-std::chrono::seconds(10));
  EXPECT_TRUE(p.IsOnline());
  // 10 + 291 makes 301 seconds, one past the window.
  clock->Advance(std::chrono::seconds(291));
  EXPECT_FALSE(p.IsOnline());
  // Later tests in the process must not see the fake clock; EXPECT failures do not return early,
  // so this line is still reached.
  SetClock(nullptr);
}

TEST(Queries, TunnelMTU) {
  // Both bounds and their outer neighbours; whatever lies outside gives 1280.
  struct Case {
    int64_t configured, effective;
  } cases[] = {{1420, 1420}, {1421, 1280}, {0, 1280}, {1280, 1280}, {1279, 1280}, {1350, 1350}, {-5, 1280}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveTunnelMTU(c.configured), c.effective) << c.configured;
}

TEST(Queries, ParseTunnelMTU) {
  struct Case {
    const char* text;
    int64_t mtu;  // -1: error
  } cases[] = {
      {" Auto ", 0}, {"default", 0}, {"DEFAULT\n", 0}, {"1280", 1280}, {"1420", 1420}, {" 1400 ", 1400},
      {"1279", -1},  {"1421", -1},   {"abc", -1},      {"", -1},       {"1300x", -1},  {"+1300", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseTunnelMTU(c.text);
    if (c.mtu < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "mtu must be 1280 to 1420, or 'default'");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.mtu) << c.text;
    }
  }
}

TEST(Queries, ParsePortDefs) {
  auto parse = [](const char* text) {
    auto v = jsonfields::Parse(text);
    EXPECT_TRUE(v);
    // The pointer refers to the local parse result, which lives until the call has returned.
    return ParsePortDefs(&*v);
  };
  // The middle entry has port 0 and is dropped; the others keep their order.
  auto defs = parse(R"([{"Port":22,"Proto":"ssh","Label":"Shell"},{"Port":0,"Proto":"ssh","Label":"x"},
                        {"Port":8081,"Proto":"http","Label":"Admin"}])");
  ASSERT_TRUE(defs);
  EXPECT_EQ(*defs, (std::vector<services::Def>{{22, "ssh", "Shell"}, {8081, "http", "Admin"}}));

  EXPECT_FALSE(parse(R"([{"Port":0,"Proto":"ssh","Label":"x"},{"Port":80,"Proto":"telnet","Label":"x"}])"));
  EXPECT_FALSE(parse("[]"));
  EXPECT_FALSE(parse(R"({"Port":22})"));
  // A port given as a string fails the decode, so the result is empty although the value is a
  // list.
  EXPECT_FALSE(parse(R"([{"Port":"22","Proto":"ssh","Label":"x"}])"));
  // JSON null is a value that is not a list; the null pointer below stands for an absent value.
  EXPECT_FALSE(parse("null"));
  EXPECT_FALSE(ParsePortDefs(nullptr));
}

}  // namespace
}  // namespace palvenor::models
