// The build's inputs and statements, without nft: what a hostile or broken
// value turns into. The rulesets themselves are checked against real nft in
// tables_system_test.cpp.
#include "intern/firewall/tables.h"

#include <gtest/gtest.h>

#include "intern/logging/logging.h"

namespace palvenor::firewall {
namespace {

// The Self record is created here because a Config without one gives every flag as off, so `ac`
// would have nowhere to go.
models::Config Cfg(std::string network, bool ac = false) {
  models::Config c;
  c.Wireguard.Network = std::move(network);
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->AccessControl = ac;
  return c;
}

// Each statement ends in a newline, so one search over the result covers the whole script and a
// match cannot span two neighbouring statements.
std::string Joined(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) out += s + "\n";
  return out;
}

TEST(TableInputsTest, HostileValuesNeverReachAStatement) {
  std::vector<std::string> lines;
  // The sink writes into the local `lines`, so it has to be unset before the test returns.
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* network;
    const char* tunnel;
    const char* uplink;
    int public_port;
    const char* warning;
  } cases[] = {
      {"10.0.0.0/8 accept; add table ip evil", "pwg0", "eth0", 0, "skipping Network item"},
      {"10.0.0.0/8\nadd table ip evil", "pwg0", "eth0", 0, "skipping Network item"},
      {"100.64.0.0/10", "pwg0", "eth0\" accept; add table ip evil; #", 0, "default interface left out"},
      {"100.64.0.0/10", "pwg0", "eth 0", 0, "default interface left out"},
      {"100.64.0.0/10", "pw g0", "eth0", 0, "tunnel interface left out"},
      {"100.64.0.0/10", "pwg0", "eth0", 70000, "public UDP port left out"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, or a warning logged for an earlier row could satisfy the check for
    // this one.
    lines.clear();
    TableInputs in = CollectTableInputs(Cfg(c.network), c.tunnel, c.uplink, {.public_port = c.public_port});
    const std::string script = Joined(TableBuildStatements(in));
    // The first three rows carry "evil" behind a semicolon, a newline or a closing quote. Finding
    // the word anywhere in the script means part of the value was copied through.
    EXPECT_EQ(script.find("evil"), std::string::npos) << script;
    EXPECT_EQ(script.find("eth 0"), std::string::npos);
    EXPECT_EQ(script.find("pw g0"), std::string::npos);
    bool warned = false;
    // Level, area and text must all be found in the same line; matches spread over two lines do
    // not count.
    for (const auto& l : lines) warned |= l.find("[W] firewall - ") != std::string::npos && l.find(c.warning) != std::string::npos;
    EXPECT_TRUE(warned) << c.warning;
    // 70000 lies above 65535, the highest UDP port, so the input falls back to the default instead
    // of being cut to 16 bits.
    if (c.public_port == 70000) {
      EXPECT_EQ(in.public_port, kDefaultPublicPort);
    }
  }
  logging::SetSink(nullptr);
}

TEST(TableInputsTest, PortsAndFlags) {
  models::Config c = Cfg("100.64.0.0/10", true);
  c.Wireguard.Self->RelayHost = true;
  TableInputs in = CollectTableInputs(c, "pwg0", "eth0", {});
  EXPECT_EQ(in.public_port, 51820) << "no proxy port yet opens 51820";
  // Zero stands for no internal port known yet; the second half of the test passes 40000 and finds
  // it as a set element.
  EXPECT_EQ(in.wg_internal_port, 0);
  EXPECT_TRUE(in.relay_host);
  EXPECT_TRUE(in.access_control);
  EXPECT_FALSE(in.network_gateway);
  in = CollectTableInputs(models::Config{}, "pwg0", "eth0", {.public_port = 41641, .wg_internal_port = 40000});
  EXPECT_EQ(in.public_port, 41641);
  EXPECT_EQ(in.wg_internal_port, 40000);
  EXPECT_FALSE(in.relay_host) << "no Self record: every flag off";
  const std::string script = Joined(TableBuildStatements(in));
  // The two ports take different forms: the internal one becomes an element of a set, the public
  // one is written into the rule itself.
  EXPECT_NE(script.find("add element ip palvenor_filter wg_internal_ports { 40000 }"), std::string::npos);
  EXPECT_NE(script.find("add rule ip palvenor_filter input udp dport 41641 accept"), std::string::npos);
}

TEST(TableInputsTest, RemovalNeedsNoTableToExist) {
  // Adding a table that exists is no error in nft, so the delete after it finds a table in either
  // case. Each pair is a single string, which keeps the add ahead of its delete.
  EXPECT_EQ(TableRemovalStatements(), (std::vector<std::string>{
                                          "add table ip palvenor_filter\ndelete table ip palvenor_filter",
                                          "add table ip palvenor_nat\ndelete table ip palvenor_nat",
                                          "add table ip palvenor_forward\ndelete table ip palvenor_forward",
                                          "add table ip palvenor_raw\ndelete table ip palvenor_raw",
                                      }));
}

}  // namespace
}  // namespace palvenor::firewall
