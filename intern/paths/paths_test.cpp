/*
 * Checks the locations with and without a root, the trimming of the build strings and the fallback
 * of the interface name. The path tests call ForRoot directly and so leave the process-wide paths
 * alone. The interface name is shared by the whole process, so its test expects that no other name
 * was set before it runs.
 */
#include "intern/paths/paths.h"

#include <gtest/gtest.h>

namespace palvenor::paths {
namespace {

TEST(PathsTest, RealSystemLocations) {
  Paths p = Paths::ForRoot("");
  EXPECT_EQ(p.ConfigFile, "/etc/palvenor/config.json");
  EXPECT_EQ(p.PeerStateFile, "/etc/palvenor/peer-state.json");
  EXPECT_EQ(p.AlertsFile, "/etc/palvenor/alerts.json");
  EXPECT_EQ(p.ProxyStateFile, "/etc/palvenor/proxy-state.json");
  EXPECT_EQ(p.LogFile, "/var/log/palvenor/palvenor.log");
  EXPECT_EQ(p.AgentSocket, "/tmp/palvenor-agent.sock");
  EXPECT_EQ(p.ClientSocket, "/tmp/palvenor-client.sock");
  EXPECT_EQ(p.SystemGuidFile, "/etc/system.guid");
  EXPECT_EQ(Paths::ForRoot("/").ConfigFile, "/etc/palvenor/config.json");
}

TEST(PathsTest, RootOverrideMovesEveryLocation) {
  Paths p = Paths::ForRoot("/tmp/x/");
  EXPECT_EQ(p.ConfigFile, "/tmp/x/etc/palvenor/config.json");
  // tmp appears twice: once from the root given and once from the location below it.
  EXPECT_EQ(p.AgentSocket, "/tmp/x/tmp/palvenor-agent.sock");
  EXPECT_EQ(p.FstabFile, "/tmp/x/etc/fstab");
  EXPECT_EQ(p.WireguardRunDir, "/tmp/x/var/run/wireguard");
  // State files share one directory, so one free-space check covers them.
  for (const auto& f : {p.ConfigFile, p.PeerStateFile, p.AlertsFile, p.ProxyStateFile}) {
    EXPECT_EQ(f.substr(0, f.rfind('/')), p.ConfigDir);
  }
}

TEST(PathsTest, BuildStringsAreTrimmed) {
  EXPECT_EQ(TrimSpace("  1.3.3\n"), "1.3.3");
  EXPECT_EQ(TrimSpace("\t\n"), "");
  // Trimming a second time must change nothing, which holds for whatever version the build
  // configured.
  EXPECT_EQ(Version(), TrimSpace(Version()));
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(Build().size(), 11u);
  EXPECT_EQ(Build()[6], '.');
  EXPECT_TRUE(NodeType() == "Client" || NodeType() == "Kestrova");
}

TEST(PathsTest, EmptyInterfaceNameFallsBackToDefault) {
  EXPECT_EQ(WgInterface(), "pwg0");
  // The empty name is stored as given; WgInterface puts in the default when it reads it.
  SetWgInterfaceName("");
  EXPECT_EQ(WgInterface(), "pwg0");
  SetWgInterfaceName("pwg0");
  EXPECT_EQ(WgInterface(), "pwg0");
}

}  // namespace
}  // namespace palvenor::paths
