// The WireGuard views against a real wireguard-go device in a throw-away
// namespace, the daemon answered by a stand-in on a real socket.
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/wg_test_mesh.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/testns/testns.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::handlers {
namespace {

std::string Golden(const std::string& name) { return std::string(HANDLERS_TESTDATA) + "/" + name; }

TEST(WGViewsSystemTest, ViewsOfAWireguardGoDevice) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    screens::testing::ScreenFixture fx;
    // The control layer looks for the program's sockets under the test
    // root; they are where the program puts them.
    std::filesystem::create_directories(fx.dir.path() + "/var/run");
    std::filesystem::create_directories("/var/run/wireguard");
    std::filesystem::create_directory_symlink("/var/run/wireguard", fx.dir.path() + "/var/run/wireguard");
    fx.StartDaemon(testing::MeshDaemon());
    InstallMeshCommands();
    SetScreenEnvForTesting([&fx] { return fx.MakeEnv(); });
    auto run = [&](std::vector<std::string> words) {
      auto st = RouteCommand(words, true);
      EXPECT_TRUE(st) << words[0];
      return fx.Take();
    };

    EXPECT_EQ(run({"wg"}), "No WireGuard interfaces found\n");

    ASSERT_TRUE(wireguard::StartUserspaceProgram(wireguard::WireguardGoPath(), "pwgt0"));
    auto set = wireguard::GetControl().ConfigureDevice("pwgt0", testing::MeshDeviceConfig());
    ASSERT_TRUE(set) << set.error().text();

    screens::testing::ExpectGolden(Golden("wg_device_wg.txt"), run({"wg"}));
    EXPECT_EQ(run({"wgw"}), run({"wg"}));
    screens::testing::ExpectGolden(Golden("wg_device_wgf.txt"), run({"wgf"}));
    screens::testing::ExpectGolden(Golden("wg_device_wga.txt"), run({"wga"}));
    // The program lists its peers in no fixed order, so the first-fixed
    // views are checked on one peer each.
    screens::testing::ExpectGolden(Golden("wg_device_wg1.txt"), run({"wg1", "zeta"}));
    screens::testing::ExpectGolden(Golden("wg_device_wgk.txt"), run({"wgk", "beta"}));
    SetScreenEnvForTesting(nullptr);
  });
}

}  // namespace
}  // namespace palvenor::handlers
