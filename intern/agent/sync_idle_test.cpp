// Steady passes against the stand-in central service in this process: the
// real download and the real WireGuard synchronisation (on an in-memory
// device); the host's interface, routes and signalling are recording fakes.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "intern/agent/sync_test_support.h"
#include "intern/central/host.h"
#include "intern/common/clock.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/testing/memory_device.h"
#include "tools/central-sim/hub.h"
#include "tools/central-sim/server.h"

namespace palvenor::agent {
namespace {

struct FileID {
  bool exists = false;
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileID& o) const {
    return exists == o.exists && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileID Identify(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  return {true, sb.st_ino, sb.st_mtim};
}

std::string NewKey() { return wireguard::Key::GeneratePrivate().PublicKey().value().Base64(); }

class IdlePassTest : public testing::SyncPassTest {
 protected:
  void SetUp() override {
    SyncPassTest::SetUp();
    clock_ = std::make_shared<FakeClock>(Time::FromCivil(2026, 12, 17, 9, 30, 0, 0));
    SetClock(clock_);

    nlohmann::json doc = {
        {"AccountID", "Acme"},
        {"Users", {{{"Username", "bob@example.com"}, {"Password", "pw-bob"}, {"Token", "fixed-token-bob"}}}},
        {"Network", "10.77.0.0/24"},
        {"DNSDomain", "acme.mesh"},
        {"SignalHub", "hub.acme"},
        {"Servers", {{{"Name", "hub-1"}, {"NodeID", "hub-1.acme"}, {"Endpoint", "198.51.100.1:51820"},
                      {"PublicKey", NewKey()}, {"SecureIP", "10.77.0.1"}, {"AllowedIPs", "10.77.0.0/24"},
                      {"RelayHost", true}}}},
        {"Nodes", {{{"Name", "printer"}, {"PublicKey", NewKey()}, {"Endpoint", "198.51.100.20:51820"}}}},
    };
    auto account = centralsim::ParseAccount(doc);
    ASSERT_TRUE(account) << account.error().text();
    auto sim = centralsim::Server::Start(*account, {.listen = "127.0.0.1:0"});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);

    central::Host h;
    h.outbound_ip = [] { return IPAddr::V4(192, 168, 1, 20); };
    h.hostname = [] { return std::string("alpha"); };
    h.default_gateway = [] { return std::string("192.168.1.1"); };
    h.proxy_port = [] { return 0; };
    h.wg_local_endpoint = [](const std::string&) { return std::string("192.168.1.20:51820"); };
    h.scan_ports = [](const std::string&, const std::vector<int>&) { return std::string(); };
    h.ping = [](const std::string&) { return false; };
    central_host_ = std::make_shared<const central::Host>(central::WithHostDefaults(std::move(h)));

    EditConfig([&](models::Config& c) {
      c.ConfigServer = sim_->BaseURL();
      c.Username = "bob@example.com";
      c.AuthToken = "fixed-token-bob";
      c.Wireguard.Servers.reset();
      c.Wireguard.Peers.reset();
    });

    device_ = std::make_shared<wireguard::testing::MemoryDevice>(paths::WgInterface());
    wireguard::Device dev;
    dev.name = paths::WgInterface();
    device_->Set(dev);
    wireguard::SetControl(device_);

    // The real download and WireGuard synchronisation; the rest stays fake.
    deps_.config_download = nullptr;
    deps_.current_local_endpoint = nullptr;
    deps_.wg_config_update = nullptr;
    host_.tunnel_up = true;
  }
  void TearDown() override {
    // The process's signalling channel (used by the hub tests) goes before
    // the hub it talks to.
    (*stores_.signal_channel).Stop();
    wireguard::SetControl(nullptr);
    sim_.reset();
    SetClock(nullptr);
    SyncPassTest::TearDown();
  }

  // The real signalling channel of the process, to the stand-in hub.
  void UseRealSignalling() {
    deps_.signal_connect_once = nullptr;
    deps_.signal_connected = nullptr;
    deps_.signal_ping = nullptr;
    deps_.signal_broadcast_online = nullptr;
    deps_.signal_start_client = nullptr;
    deps_.signal_send_hub_connect = nullptr;
    deps_.signal_wait_hub_ready = nullptr;
  }
  // Waits (in real time: the hub runs on its own threads) until the hub has
  // recorded the node's "online" event, the last frame a connecting pass
  // sends; the channel writes it asynchronously after the pass returns.
  bool WaitForOnlineEvent() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& f : sim_->hub().Frames())
        if (f.payload.is_object() && f.payload.value("event", "") == "online") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int HubFrames(const std::string& type, const std::string& outcome) {
    int n = 0;
    for (const auto& f : sim_->hub().Frames()) n += f.type == type && f.outcome == outcome;
    return n;
  }

  std::vector<std::string> StateFiles() {
    const auto& p = paths::GetPaths();
    return {p.ConfigFile, p.PeerStateFile, p.VDevicesFile, p.AlertsFile, p.ProxyStateFile, p.HostPrefsFile};
  }
  std::map<std::string, FileID> Identities() {
    (*stores_.peer_states).Flush();
    std::map<std::string, FileID> out;
    for (const auto& f : StateFiles()) out[f] = Identify(f);
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<centralsim::Server> sim_;
  std::shared_ptr<wireguard::testing::MemoryDevice> device_;
};

TEST_F(IdlePassTest, UnchangedConfigurationWritesNothing) {
  // The first pass learns the mesh and writes it to the device.
  ASSERT_TRUE(Pass()) << log_.All();
  auto cfg = Cfg();
  ASSERT_TRUE(cfg.Wireguard.Servers);
  ASSERT_EQ(cfg.Wireguard.Servers->size(), 1u);
  ASSERT_TRUE(cfg.Wireguard.Peers);
  ASSERT_EQ(cfg.Wireguard.Peers->size(), 1u);
  EXPECT_GT(device_->writes.load(), 0);
  EXPECT_EQ(device_->Snapshot().peers.size(), 2u);
  // A second pass settles what the first one learnt (the hub's and peers'
  // states the first pass created).
  ASSERT_TRUE(Pass()) << log_.All();

  const int writes = device_->writes.load();
  const auto before = Identities();
  ASSERT_TRUE(before.at(paths::GetPaths().ConfigFile).exists);
  ASSERT_TRUE(before.at(paths::GetPaths().PeerStateFile).exists);
  const std::string config_text = testutil::ReadFile(paths::GetPaths().ConfigFile);
  for (int i = 0; i < 3; ++i) {
    calls_.Clear();
    ASSERT_TRUE(Pass()) << log_.All();
    EXPECT_EQ(calls_.Count("wg_routes_update"), 1);
  }
  EXPECT_EQ(device_->writes.load(), writes) << "an idle pass wrote to WireGuard";
  const auto after = Identities();
  for (const auto& f : StateFiles()) EXPECT_EQ(after.at(f), before.at(f)) << f << " was rewritten";
  EXPECT_EQ(testutil::ReadFile(paths::GetPaths().ConfigFile), config_text);
  // The passes did reach the service each time.
  EXPECT_GE(sim_->central().Requests().size(), 5u);
}

TEST_F(IdlePassTest, ChangeAtTheServiceIsWrittenOnce) {
  ASSERT_TRUE(Pass()) << log_.All();
  ASSERT_TRUE(Pass()) << log_.All();
  const int writes = device_->writes.load();
  const auto config_before = Identify(paths::GetPaths().ConfigFile);

  // A new node joins the account: the next pass writes it, once.
  ASSERT_TRUE(sim_->central().AddNode({.name = "scanner", .public_key = NewKey(), .endpoint = "198.51.100.21:51820"}));
  ASSERT_TRUE(Pass()) << log_.All();
  EXPECT_EQ(device_->Snapshot().peers.size(), 3u);
  EXPECT_GT(device_->writes.load(), writes);
  EXPECT_FALSE(Identify(paths::GetPaths().ConfigFile) == config_before);

  ASSERT_TRUE(Pass());
  const int settled = device_->writes.load();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(device_->writes.load(), settled);
}

TEST_F(IdlePassTest, StandInHubAnswersHubConnect) {
  UseRealSignalling();
  ASSERT_TRUE(Pass()) << log_.All();
  EXPECT_TRUE(log_.Has("[D] hubconnect - signal hub_connect succeeded")) << log_.All();
  EXPECT_EQ(HubFrames("hub_connect", "served"), 1);
  EXPECT_TRUE(flags_.hub_connected.load());
  EXPECT_TRUE(stores_.signal_channel->IsConnected());
  auto c = Cfg();
  ASSERT_TRUE(c.Wireguard.Servers);
  ASSERT_EQ(c.Wireguard.Servers->size(), 1u);
  EXPECT_EQ(c.Wireguard.Servers->front().SecureIP, "10.77.0.1");
  EXPECT_EQ(c.Wireguard.Servers->front().Endpoint, "198.51.100.1:51820");
  EXPECT_FALSE(c.Wireguard.SecureIP.empty());
  EXPECT_EQ(c.Wireguard.Network, "10.77.0.0/24");

  // Connected and set up: the next pass leaves the hub alone.
  ASSERT_TRUE(WaitForOnlineEvent());
  const size_t frames = sim_->hub().Frames().size();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(HubFrames("hub_connect", "served"), 1);
  EXPECT_EQ(sim_->hub().Frames().size(), frames);
}

TEST_F(IdlePassTest, StandInHubRefusesHubConnect) {
  UseRealSignalling();
  // The node's GUID as the service knows it.
  sim_->hub().FailHubConnect(Cfg().GUID, "HUB_BUSY", "try later");
  ASSERT_TRUE(Pass()) << log_.All();
  EXPECT_TRUE(log_.Has("[W] hubconnect - wait for hub_ready failed: ")) << log_.All();
  EXPECT_FALSE(log_.Has("signal hub_connect succeeded"));
  // The pass went on and set up the channel all the same.
  EXPECT_TRUE(flags_.hub_connected.load());
  EXPECT_EQ(device_->Snapshot().peers.size(), 2u);
}

}  // namespace
}  // namespace palvenor::agent
