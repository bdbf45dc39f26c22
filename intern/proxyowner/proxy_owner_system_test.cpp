// The proxy owner with a real wireguard-go device, each test in throw-away
// network, mount and pid namespaces: which UDP ports the proxy and WireGuard
// hold as the port intent changes, on re-port and on stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "intern/proxyowner/proxy_owner.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/stores/peer_state.h"
#include "intern/logging/logging.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::proxyowner {
namespace {

// Whether a UDP socket can be bound to 0.0.0.0:port right now.
bool UDPPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The configuration and peer states an owner works on, in the test's root
// (made after the root is set).
struct Stores {
  std::unique_ptr<config::ConfigManager> config =
      config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
  stores::PeerStateManager states{paths::GetPaths().PeerStateFile};
  ProxyOwner::Deps Deps() { return {.config = *config, .peer_states = states}; }
};

void SetConfig(config::ConfigManager& mgr, const models::Config& c) {
  {
    std::unique_lock lock(mgr.Mutex());
    mgr.Instance() = c;
  }
  mgr.SyncInstanceCopy();
}

// Inside the namespaces: a private root and the userspace device pwg0.
void SetUpDevice(const testutil::TempDir& dir, Captured& log, bool start_device = true) {
  paths::SetPathsRoot(dir.path());
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().ProxyStateFile).parent_path());
  std::filesystem::create_directories(dir.path() + "/var/run");
  std::filesystem::create_directory_symlink("/var/run/wireguard", dir.path() + "/var/run/wireguard");
  paths::SetWgInterfaceName("pwg0");
  logging::UpdateSettings("debug", {"proxy"});
  logging::SetSink([&log](std::string_view line) {
    std::lock_guard lock(log.mu);
    log.lines.emplace_back(line);
  });
  if (!start_device) return;
  auto started = wireguard::StartUserspaceProgram(wireguard::WireguardGoPath(), "pwg0");
  ASSERT_TRUE(started) << (started ? "" : started.error().text());
}

models::Config NodeConfig(std::string listen_port) {
  models::Config c;
  c.NodeID = "self.node";
  c.Wireguard.ListenPort = std::move(listen_port);
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->GUID = "0badc0de-0000-4000-8000-000000000001";
  return c;
}

TEST(ProxyOwnerSystemTest, PortsFollowTheIntentReportAndStop) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    SetUpDevice(dir, log);
    // WireGuard holds the configured port before the proxy takes over.
    ASSERT_TRUE(wireguard::SetListenPort("pwg0", 51820));
    Stores parts;
    ProxyOwner owner(parts.Deps());

    // Intent 51820: the proxy takes it, WireGuard moves to a random port.
    models::Config c = NodeConfig("51820");
    SetConfig(*parts.config, c);
    owner.ensureProxy(c);
    auto proxy = owner.getProxy();
    ASSERT_NE(proxy, nullptr);
    int wg = wireguard::GetListenPort("pwg0");
    EXPECT_EQ(owner.ProxyPort(), 51820);
    EXPECT_EQ(proxy->Addr()->port(), 51820);
    EXPECT_EQ(owner.FirewallPort(), 51820);
    EXPECT_EQ(parts.config->GetConfigCopy().Wireguard.Self->ProxyPort, 51820);
    EXPECT_GT(wg, 0);
    EXPECT_NE(wg, 51820);
    EXPECT_EQ(proxy->WGAddr().port(), wg);
    EXPECT_FALSE(UDPPortFree(51820));
    EXPECT_FALSE(UDPPortFree(wg));
    // Unchanged intent: nothing moves.
    owner.ensureProxy(c);
    owner.verifyProxyWGPort();
    EXPECT_EQ(owner.getProxy(), proxy);
    EXPECT_EQ(wireguard::GetListenPort("pwg0"), wg);

    // Invalid intents all mean "any free port": one restart, then none.
    std::shared_ptr<connproxy::Proxy> random_proxy;
    for (const char* text : {"", "0", "-3", "abc"}) {
      SCOPED_TRACE(text);
      c.Wireguard.ListenPort = text;
      SetConfig(*parts.config, c);
      owner.SyncProxyState(c, false);
      auto p = owner.getProxy();
      ASSERT_NE(p, nullptr);
      if (!random_proxy) random_proxy = p;
      EXPECT_EQ(p, random_proxy);
      int port = owner.ProxyPort();
      EXPECT_NE(port, 51820);
      EXPECT_EQ(p->Addr()->port(), port);
      EXPECT_EQ(parts.config->GetConfigCopy().Wireguard.Self->ProxyPort, port);
      EXPECT_EQ(p->WGAddr().port(), wireguard::GetListenPort("pwg0"));
    }
    EXPECT_TRUE(proxy->stopping());
    EXPECT_TRUE(log.Has("proxy port intent changed (51820 -> 0), restarting proxy"));
    EXPECT_TRUE(UDPPortFree(51820));

    // Back to 51820: restarted there, WireGuard on a fresh random port.
    c.Wireguard.ListenPort = "51820";
    SetConfig(*parts.config, c);
    owner.ensureProxy(c);
    proxy = owner.getProxy();
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(random_proxy->stopping());
    EXPECT_TRUE(log.Has("proxy port intent changed (0 -> 51820), restarting proxy"));
    EXPECT_EQ(owner.ProxyPort(), 51820);
    wg = wireguard::GetListenPort("pwg0");
    EXPECT_NE(wg, 51820);
    EXPECT_EQ(proxy->WGAddr().port(), wg);

    // WireGuard's port moved under the proxy: the proxy follows.
    ASSERT_TRUE(wireguard::SetListenPort("pwg0", 51900));
    owner.verifyProxyWGPort();
    EXPECT_EQ(proxy->WGAddr().port(), 51900);
    EXPECT_TRUE(log.Has(fmt::format("WG port drift: proxy targeted :{}, WG on :51900 - updating", wg)));

    // Re-port: a new public port (and firewall copy), the same intent.
    auto moved = owner.rePortProxy();
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_NE(*moved, 51820);
    EXPECT_EQ(owner.ProxyPort(), *moved);
    EXPECT_EQ(owner.FirewallPort(), *moved);
    EXPECT_EQ(proxy->Addr()->port(), *moved);
    EXPECT_EQ(parts.config->GetConfigCopy().Wireguard.Self->ProxyPort, *moved);
    EXPECT_TRUE(UDPPortFree(51820));
    EXPECT_FALSE(UDPPortFree(*moved));
    owner.ensureProxy(c);
    EXPECT_EQ(owner.getProxy(), proxy);
    EXPECT_EQ(owner.ProxyPort(), *moved);

    // Stop: WireGuard gets its configured port back.
    owner.stopProxy();
    EXPECT_EQ(owner.getProxy(), nullptr);
    EXPECT_EQ(owner.ProxyPort(), 0);
    EXPECT_EQ(wireguard::GetListenPort("pwg0"), 51820);
    EXPECT_EQ(owner.FirewallPort(), *moved);
    EXPECT_TRUE(UDPPortFree(*moved));
    EXPECT_TRUE(log.Has("proxy - WG port restored to config"));
  });
}

TEST(ProxyOwnerSystemTest, TakenPublicPortMeansNoProxyUntilItIsFree) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    SetUpDevice(dir, log);
    ASSERT_TRUE(wireguard::SetListenPort("pwg0", 51821));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(51820);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    Stores parts;
    ProxyOwner owner(parts.Deps());
    models::Config c = NodeConfig("51820");
    SetConfig(*parts.config, c);
    owner.ensureProxy(c);
    EXPECT_EQ(owner.getProxy(), nullptr);
    EXPECT_EQ(owner.ProxyPort(), 0);
    EXPECT_TRUE(log.Has("cannot start proxy on :51820: "));

    // The next pass, with the port free again, succeeds.
    ::close(fd);
    owner.SyncProxyState(c, false);
    ASSERT_NE(owner.getProxy(), nullptr);
    EXPECT_EQ(owner.ProxyPort(), 51820);
    owner.stopProxy();
    EXPECT_EQ(wireguard::GetListenPort("pwg0"), 51820);
  });
}

TEST(ProxyOwnerSystemTest, NoTunnelNoProxy) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    SetUpDevice(dir, log, /*start_device=*/false);
    Stores parts;
    ProxyOwner owner(parts.Deps());
    models::Config c = NodeConfig("51820");
    SetConfig(*parts.config, c);
    owner.SyncProxyState(c, true);
    EXPECT_EQ(owner.getProxy(), nullptr);
    EXPECT_EQ(owner.ProxyPort(), 0);
    EXPECT_TRUE(UDPPortFree(51820));
  });
}

}  // namespace
}  // namespace palvenor::proxyowner
