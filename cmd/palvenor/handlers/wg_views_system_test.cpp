// The WireGuard views against a real wireguard-go device in a throw-away
// namespace, the daemon answered by a stand-in on a real socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/mesh_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/handlers/wg_test_mesh.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/system/runner.h"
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
    bool colour = true;  // as on a terminal
    CommandParts parts;
    parts.screen_env = [&fx, &colour] {
      auto env = fx.MakeEnv();
      env.colour = colour;
      return env;
    };
    auto run = [&](std::vector<std::string> words) {
      auto st = RouteCommand(parts, words, true);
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
    // Into a pipe or with NO_COLOR: the same text without colour codes.
    colour = false;
    const std::string plain = run({"wg1", "zeta"});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_NE(plain.find("public key:"), std::string::npos) << plain;
    colour = true;
    screens::testing::ExpectGolden(Golden("wg_device_wgk.txt"), run({"wgk", "beta"}));

    // A second device whose control socket nobody serves: the view cannot
    // read it, writes one dated line and ends the process with status 1.
    auto tun = system::GetRunner().RunChecked(
        system::Command{.argv = {"ip", "tuntap", "add", "dev", "pwgt1", "mode", "tun"}});
    ASSERT_TRUE(tun) << tun.error().text();
    int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/var/run/wireguard/pwgt1.sock", sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      (void)RouteCommand(parts, {"wgf"}, true);
      ::_exit(0);
    }
    ::close(err[1]);
    std::string line;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Only the first line is the view's (a sanitizer may add its own).
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*connection refused)"))) << line;
    EXPECT_EQ(fx.Take(), "");
    ::close(dead);
  });
}

}  // namespace
}  // namespace palvenor::handlers
