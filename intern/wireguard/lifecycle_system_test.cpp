// The tunnel lifecycle against the real `ip` tool and wireguard-go, each
// test in its own throw-away namespaces.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "intern/paths/paths.h"
#include "intern/hostnet/hostaddr.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/lifecycle.h"

namespace palvenor::wireguard {
namespace {

// Live (not zombie) wireguard-go processes in this pid namespace.
int LiveWireguardGo() {
  // A stat line looks like "123 (wireguard-go) S 1". The name may itself hold brackets, so it runs
  // from the first opening to the last closing one, and the state letter stands two characters
  // after that. Entries of /proc without a readable stat file are skipped, as are processes that
  // end during the scan.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) == "wireguard-go" && line[close + 2] != 'Z') ++n;
  }
  return n;
}

// Uses a runner of its own rather than the global one, so these calls do not show up among those
// the spy records. A command that could not be run gives "".
std::string LinkFlags(const std::string& name) {
  auto r = system::ProcessRunner().Run(system::Command{.argv = {"ip", "-o", "link", "show", "dev", name}});
  return r ? r->out : "";
}

TEST(LifecycleSystemTest, UserspaceTunnelStartAndStop) {
  PALVENOR_REQUIRE_ROOT();
  if (::palvenor::wireguard::WireguardGoPath().empty()) GTEST_SKIP() << "wireguard-go is not installed";
  testns::RunIsolated([] {
    // The spy becomes the global runner: it carries out the commands and records them. Take hands
    // over the calls so far, and a bare Take drops those of earlier steps before a check.
    auto spy = std::make_shared<system::SpyRunner>();
    system::SetRunner(spy);
    paths::SetWgInterfaceName("pwg0");

    // A host link called "test" survives detection unchanged.
    ASSERT_TRUE(system::GetRunner().RunChecked({.argv = {"ip", "link", "add", "test", "type", "veth", "peer", "name", "testp"}}));
    // With "test" taken by the link above, the probe has to use another name, such as pvprobe0.
    auto impl = GetWgImplementation(models::Config{});
    ASSERT_TRUE(impl) << impl.error().text();
    // This machine has no WireGuard kernel module.
    if (*impl == "kernel") GTEST_SKIP() << "kernel WireGuard present; this test covers the userspace path";
    EXPECT_EQ(*impl, "wireguard-go");
    EXPECT_NE(LinkFlags("test").find("test@testp"), std::string::npos);
    // Without this the implementation would be empty and the start would try a kernel link.
    SetImplementation(*impl);

    models::Config cfg;
    cfg.Wireguard.SecureIP = "10.8.0.5";
    cfg.Wireguard.MTU = 1500;  // clamped to 1280
    cfg.Wireguard.Peers = std::vector<models::Peer>{models::Peer{.NodeID = "n1"}};
    std::vector<std::string> states;
    std::vector<std::string> marked;
    int saves = 0;
    // The configuration is captured by value, while the recorders are captured by reference and
    // must outlive the object. The userspace member keeps its default, so the real program is
    // started.
    const Lifecycle lifecycle(Deps{.config_copy = [cfg] { return cfg; },
                                   .save_config = [&] { ++saves; return Status{}; },
                                   .set_tunnel_state = [&](std::string_view s) { states.emplace_back(s); },
                                   .mark_peer_wg_down = [&](const std::string& id) { marked.push_back(id); }});

    EXPECT_FALSE(GetTunnelState());
    spy->Take();
    lifecycle.WireguardTunnelStart();
    EXPECT_TRUE(GetTunnelState());
    EXPECT_EQ(GetTunnelStatus(), "Running");
    EXPECT_EQ(states, (std::vector<std::string>{"Starting", "Running"}));
    EXPECT_TRUE(WgInterfaceAvailable("pwg0"));
    EXPECT_EQ(LiveInterfaceMTU(), 1280);
    std::string flags = LinkFlags("pwg0");
    // The comma matters: "LOWER_UP" also ends in UP but has an underscore before it.
    EXPECT_NE(flags.find(",UP"), std::string::npos) << flags;
    EXPECT_EQ(hostnet::GetAddress("pwg0").value_or(""), "10.8.0.5");
    EXPECT_EQ(LiveWireguardGo(), 1);

    // Starting again: the device answers, so no link command runs.
    spy->Take();
    lifecycle.WireguardTunnelStart();
    // Only link commands are ruled out, since the address check still runs on every start.
    for (const auto& call : spy->Take()) EXPECT_FALSE(call.starts_with("ip link")) << call;
    EXPECT_EQ(LiveWireguardGo(), 1);

    // The address check replaces a wrong address.
    auto moved = cfg;
    // Changes a copy; the lifecycle object keeps its own configuration with 10.8.0.5.
    moved.Wireguard.SecureIP = "10.8.0.6";
    EXPECT_TRUE(WGCheckAddress(moved));
    EXPECT_EQ(hostnet::GetAddress("pwg0").value_or(""), "10.8.0.6");
    spy->Take();
    EXPECT_TRUE(WGCheckAddress(moved));
    EXPECT_TRUE(spy->Take().empty()) << "no command when the address is already right";

    states.clear();
    lifecycle.WireguardTunnelStop();
    EXPECT_EQ(states, (std::vector<std::string>{"Stopping", "Stopped"}));
    EXPECT_EQ(marked, std::vector<std::string>{"n1"});
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(WgInterfaceAvailable("pwg0"));
    // Index 0 means that there is no such interface, which confirms the deletion without the ip
    // tool.
    EXPECT_EQ(if_nametoindex("pwg0"), 0u);
    EXPECT_FALSE(GetTunnelState());
    EXPECT_EQ(LiveInterfaceMTU(), 0);
    // wireguard-go notices its interface is gone and exits.
    for (int i = 0; i < 300 && LiveWireguardGo() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The process may outlive its control socket for a moment, so the loop above allows it up to
    // three seconds.
    EXPECT_EQ(LiveWireguardGo(), 0);
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/pwg0.sock"));

    // Stopping again changes nothing.
    states.clear();
    spy->Take();
    lifecycle.WireguardTunnelStop();
    // The stop returns as soon as the device gives no answer, before "Stopping" is shown, so
    // states stays empty and saves stays at 1.
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(spy->Take().empty());
    EXPECT_EQ(saves, 1);
    EXPECT_NE(LinkFlags("test").find("test@testp"), std::string::npos);
  });
}

}  // namespace
}  // namespace palvenor::wireguard
