/*
 * Checks the service table functions against the built-in definitions and small hand-made lists.
 * The merge tests compare whole definitions, so a change of port, protocol, label or position
 * fails them. Several expectations use the size and order of the built-in table, so adding or
 * removing an entry there means updating the counts and indexes here.
 */
#include <gtest/gtest.h>

#include "pkg/services/services.h"

namespace palvenor::services {
namespace {

std::vector<int64_t> PortsOf(const std::vector<Def>& defs) {
  std::vector<int64_t> out;
  for (const auto& d : defs) out.push_back(d.Port);
  return out;
}

TEST(Services, BuiltinTableMergesUnchanged) {
  ASSERT_EQ(BuiltinDefs().size(), 23u);
  EXPECT_EQ(Merge(BuiltinDefs(), {}), BuiltinDefs());
  EXPECT_EQ(BuiltinDefs().front(), (Def{21, "ftp", "FTP"}));
  EXPECT_EQ(BuiltinDefs().back(), (Def{32400, "http", "Plex"}));
  // Merge does not validate its built-in argument, so this is where the table's own entries are
  // held to the account rules.
  for (const auto& d : BuiltinDefs()) EXPECT_TRUE(Valid(d)) << d.Port;
}

TEST(Services, Valid) {
  struct Case {
    int64_t port;
    const char* proto;
    const char* label;
    bool ok;
  } cases[] = {
      {1, "ssh", "x", true},
      {65535, "https", "Web", true},
      {0, "ssh", "x", false},
      {65536, "ssh", "x", false},
      {-1, "ssh", "x", false},
      {22, "telnet", "x", false},
      {22, "SSH", "x", false},
      {22, "none", "x", true},
      {22, "ssh", "", false},
      {22, "ssh", "   ", false},
      {22, "ssh", "  padded  ", true},
      {22, "ssh", "abcdefghijklmnopqrstuvwx", true},        // 24
      {22, "ssh", "abcdefghijklmnopqrstuvwxy", false},      // 25
      {22, "ssh", "ééééééééééééééééééééééé\xc3\xa9", true},  // 24 accented (48 bytes)
      {22, "ssh", "ééééééééééééééééééééééééé", false},       // 25 accented
      {22, "ssh", "\xff\xfe", true},                        // invalid bytes count one each
  };
  // The port and label are printed on failure because the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(Valid(c.port, c.proto, c.label), c.ok) << c.port << " " << c.label;
}

TEST(Services, AccountDefinitionReplacesInPlace) {
  auto merged = Merge(BuiltinDefs(), {{22, "ssh", "Shell"}});
  ASSERT_EQ(merged.size(), 23u);
  // Index 1 is port 22, straight after 21 in port order.
  EXPECT_EQ(merged[1], (Def{22, "ssh", "Shell"}));
}

TEST(Services, InvalidAccountDefinitionsSkipped) {
  // The last entry has a built-in port but an empty label, so the existing definition of 22 must
  // survive.
  std::vector<Def> bad = {{0, "http", "x"},   {65536, "http", "x"}, {7000, "telnet", "x"},
                          {7001, "http", ""}, {7002, "http", "  "}, {7003, "http", std::string(25, 'a')},
                          {22, "ssh", ""}};
  EXPECT_EQ(Merge(BuiltinDefs(), bad), BuiltinDefs());
}

TEST(Services, MergeLimit) {
  std::vector<Def> account;
  // 23 built-in definitions leave room for 41 more, so ports 10000 to 10040 fit and 10041, the
  // 42nd, is dropped.
  for (int i = 0; i < 42; ++i) account.push_back({10000 + i, "http", "Svc"});
  account.push_back({443, "https", "Secure"});  // replacement after the limit still applies
  auto merged = Merge(BuiltinDefs(), account);
  ASSERT_EQ(merged.size(), kMaxDefs);
  auto ports = PortsOf(merged);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_NE(std::find(ports.begin(), ports.end(), 10040), ports.end());
  EXPECT_EQ(std::find(ports.begin(), ports.end(), 10041), ports.end());
  // Ports 21, 22 and 80 come before 443, hence index 3.
  EXPECT_EQ(merged[3], (Def{443, "https", "Secure"}));

  // Duplicate built-in ports: the later one wins in the first one's place.
  auto dup = Merge({{80, "http", "A"}, {21, "ftp", "F"}, {80, "https", "B"}}, {});
  EXPECT_EQ(dup, (std::vector<Def>{{21, "ftp", "F"}, {80, "https", "B"}}));
}

TEST(Services, Ports) {
  EXPECT_EQ(Ports({{80, "http", "a"}, {22, "ssh", "b"}, {80, "http", "c"}}), (std::vector<int64_t>{22, 80, 80}));
  EXPECT_TRUE(Ports({}).empty());
}

TEST(Services, DefaultPortService) {
  using P = std::pair<std::string, std::string>;
  const auto& d = BuiltinDefs();
  EXPECT_EQ(DefaultPortService("8080,443", d), (P{"443", "https"}));
  EXPECT_EQ(DefaultPortService(" 443 , 8080 ", d), (P{"443", "https"}));
  // Both ports are http, so the lower one wins.
  EXPECT_EQ(DefaultPortService("3000,8096", d), (P{"3000", "http"}));
  EXPECT_EQ(DefaultPortService("554", d), (P{"554", "rtsp"}));
  EXPECT_EQ(DefaultPortService("12345", d), (P{"12345", ""}));
  // "x" does not parse, the blank item is empty after trimming, and 0 and -3 parse but are not
  // positive.
  EXPECT_EQ(DefaultPortService("x, ,0,-3", d), (P{"", ""}));
  EXPECT_EQ(DefaultPortService("", d), (P{"", ""}));
  // Neither port is http or https, so the lowest port decides, whatever the order in the text.
  EXPECT_EQ(DefaultPortService("22,21", d), (P{"21", "ftp"}));
  EXPECT_EQ(DefaultPortService("9", {{9, "none", "Discard"}}), (P{"9", ""}));
}

TEST(Services, DefJson) {
  Def d{8080, "http", "Web"};
  // The text is compared exactly, so the member order of the field table matters too.
  EXPECT_EQ(jsonfields::EncodeText(d), R"({"Port":8080,"Proto":"http","Label":"Web"})");
  Def back;
  ASSERT_TRUE(jsonfields::DecodeText(R"({"Port":8080,"Proto":"http","Label":"Web"})", back));
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace palvenor::services
