// The proxy owner against an in-memory WireGuard device and a real proxy on
// this host's loopback: port intents, endpoint registration, candidate lists,
// the state file and the status views. No datagram leaves the host: the
// peers' addresses are only registered, never sent to.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "intern/proxyowner/proxy_endpoints.h"
#include "intern/proxyowner/proxy_owner.h"
#include "intern/proxyowner/proxy_state_file.h"
#include "intern/common/clock.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/testutil/testutil.h"
#include "intern/wgkey/wgkey.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/memory_device.h"
#include "pkg/connproxy/proxy_testing.h"
#include "pkg/connproxy/wg_mac1.h"

namespace palvenor::proxyowner {
namespace {

using std::chrono::seconds;

// The first eight characters, 5e1f0000, reappear as the probe GUID in the start log line that
// RandomPublicPortIsPublishedAndWireGuardMovesBehindIt looks for, so changing this value breaks
// that check.
constexpr const char* kSelfGUID = "5e1f0000-0000-4000-8000-000000000001";

// The in-memory device, picking a free-looking port when asked for port 0
// as the real device does.
class PortPickingDevice final : public wireguard::Client {
 public:
  // Reads go straight to the wrapped device, so the owner sees the port that ConfigureDevice
  // picked and not the 0 it asked for.
  Result<wireguard::Device> GetDevice(std::string_view name) override { return dev.GetDevice(name); }
  Status ConfigureDevice(std::string_view name, const wireguard::DeviceConfig& cfg) override {
    wireguard::DeviceConfig c = cfg;
    // The optional is tested before it is read: an absent port is passed on absent and a nonzero
    // one unchanged. An explicit 0 uses up one number, so the first such request yields 41001 and
    // the second 41002.
    if (c.listen_port && *c.listen_port == 0) c.listen_port = next_port++;
    return dev.ConfigureDevice(name, c);
  }
  int ListenPort() const { return dev.Snapshot().listen_port; }

  // Public so that tests can reach past the port picking. A snapshot stored through dev.Set with
  // listen_port 0 stays at 0, which is how a lost port is staged.
  wireguard::testing::MemoryDevice dev{"pwg0"};
  // The numbers are not checked against real sockets. Tests expect 41001 and 41002 by name, so an
  // extra request for port 0 anywhere in the owner's start or verify path shifts these values and
  // shows up as a failure.
  int next_port = 41001;
};

// The peer has no endpoint, hence no candidates, until a test sets one. ConnectedHub stays zero,
// which does not count as offline: peers built this way still get loopback ports. The key is only
// a unique text, enough to look a peer up in ProxyPorts::by_key; tests that write real device
// peers replace it.
models::Peer MakePeer(std::string name, std::string guid) {
  models::Peer p;
  p.NodeID = name + ".node";
  p.Name = name;
  p.GUID = std::move(guid);
  p.PublicKey = name + "-key";
  p.Version = "1.4.0";  // can cloak
  return p;
}

models::Config BaseConfig() {
  models::Config c;
  c.NodeID = "self.node";
  // Empty text is port intent 0, which lets the proxy take a random public port and keeps tests
  // independent of ports in use on the host.
  c.Wireguard.ListenPort = "";
  // Self has to be present: without it ApplyProxyEndpoints hands out no ports and SyncProxyState
  // stops the proxy.
  c.Wireguard.Self = models::Self{};
  c.Wireguard.Self->GUID = kSelfGUID;
  // Empty but present, because tests append with Servers->push_back and Peers->push_back, which
  // need a vector to be there.
  c.Wireguard.Servers = std::vector<models::Peer>{};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  return c;
}

// Gives a test its own directory, device, configuration, peer states and owner. The paths root,
// interface name, WireGuard control and log sink are set through free functions and not through
// the owner, so SetUp installs them anew for each test.
class ProxyOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first GetPaths call below; otherwise the state file and the peer state file
    // would be looked up outside the temporary directory.
    paths::SetPathsRoot(tmp_.path());
    std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().ProxyStateFile).parent_path());
    paths::SetWgInterfaceName("pwg0");
    // The fixture keeps its own handle to the device it gives to SetControl, so a test can inspect
    // or change the device while the owner is using it.
    device_ = std::make_shared<PortPickingDevice>();
    wireguard::SetControl(device_);
    logging::UpdateSettings("trace", {"proxy"});
    // The sink captures this, so TearDown has to take it away before the fixture is destroyed. It
    // locks because a running proxy may log from a thread other than the test's.
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      lines_.emplace_back(line);
    });
    config_ = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
    states_ = std::make_unique<stores::PeerStateManager>(paths::GetPaths().PeerStateFile);
    // Last, because NewOwner dereferences both config_ and states_.
    owner_ = NewOwner();
  }
  void TearDown() override {
    // The owner was built on *states_, so it has to go before the states do. The sink stays
    // installed until both are gone, so lines logged during shutdown still find lines_ alive.
    owner_.reset();
    states_->Flush();
    states_.reset();
    logging::SetSink(nullptr);
    logging::ResetOutput();
  }

  // Makes c the live configuration and starts the proxy for it.
  void Start(const models::Config& c) {
    // The owner publishes the proxy's port into the live configuration, so c is installed there
    // before the proxy starts. The ASSERT below ends only this helper, not the calling test, and
    // prints the captured log to show why no proxy came up.
    SetConfig(c);
    owner_->ensureProxy(c);
    ASSERT_NE(owner_->getProxy(), nullptr) << Log();
  }
  // An owner on this test's configuration and peer states.
  std::unique_ptr<ProxyOwner> NewOwner(system::StatfsFunc statfs = {}) {
    // Assigning the result to owner_ builds the new owner while the old one still exists; the old
    // one is destroyed by the assignment. The empty statfs is what most callers pass, and one test
    // supplies its own to fake a nearly full disk.
    return std::make_unique<ProxyOwner>(
        ProxyOwner::Deps{.config = *config_, .peer_states = *states_, .statfs = std::move(statfs)});
  }
  // Replaces the whole configuration, including a ProxyPort the owner has published in it. A test
  // that wants to keep that port changes single fields under the mutex instead, as RePortAndStop
  // does.
  void SetConfig(const models::Config& c) {
    auto& mgr = *config_;
    {
      // The inner block releases the mutex before SyncInstanceCopy is called. Without that second
      // step GetConfigCopy would not be brought up to date with the instance written here.
      std::unique_lock lock(mgr.Mutex());
      mgr.Instance() = c;
    }
    mgr.SyncInstanceCopy();
  }
  // Searches for a substring in the lines gathered since the last ClearLog and removes nothing, so
  // an earlier match in the same test still counts. Loops over cases therefore clear the log
  // before each case.
  bool Logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Takes log_mu_, which is not recursive, so it must not be called while the caller holds that
  // lock.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void ClearLog() {
    std::lock_guard lock(log_mu_);
    lines_.clear();
  }
  std::string StateFile() const { return paths::GetPaths().ProxyStateFile; }

  // Declared first and so destroyed last: the directory outlives the configuration, the peer
  // states and the owner that keep files in it.
  testutil::TempDir tmp_;
  std::shared_ptr<PortPickingDevice> device_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<stores::PeerStateManager> states_;
  std::unique_ptr<ProxyOwner> owner_;
  // Guards lines_. Both are destroyed before owner_, being declared after it, which works because
  // TearDown has already ended the owner and removed the sink.
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST(ProxyOwnerRules, PortIntent) {
  struct Case {
    const char* text;
    int intent;
  } cases[] = {{"51820", 51820}, {"", 0},       {"0", 0},         {"-3", 0},  {"abc", 0},
               {"518x", 0},      {" 51820", 0}, {"70000", 70000}, {"+42", 42}, {"+", 0},
               {"++1", 0},       {"1", 1},      {"99999999999", 0}};
  // The text has to be a number from end to end, with at most one leading plus. Empty, negative,
  // padded or trailing text gives 0, as does 99999999999, which does not fit an int. There is no
  // upper limit at 65535: "70000" stays 70000 and fails later, when the proxy tries to bind it.
  for (const auto& c : cases) EXPECT_EQ(PortIntent(c.text), c.intent) << '"' << c.text << '"';
}

TEST(ProxyOwnerRules, ProbeQueueCapacityByPeerCount) {
  struct Case {
    size_t peers;
    size_t capacity;
  } cases[] = {{0, 64}, {40, 64}, {50, 64}, {51, 512}, {500, 512}, {501, 2048}, {600, 2048}};
  // The upper bounds are inclusive: 50 peers still get 64 slots and 51 get 512, 500 still get 512
  // and 501 get 2048.
  for (const auto& c : cases) EXPECT_EQ(ProbeQueueCapacity(c.peers), c.capacity) << c.peers;
}

TEST(ProxyOwnerRules, CandidateAddRule) {
  struct Case {
    std::vector<const char*> texts;
    std::vector<std::string> want;
  } cases[] = {
      {{"198.51.100.1:5", "198.51.100.2:6"}, {"198.51.100.1:5", "198.51.100.2:6"}},
      {{"198.51.100.1:5", "", "198.51.100.1:5"}, {"198.51.100.1:5"}},
      {{"127.0.0.1:51820", "127.9.9.9:1", "[::1]:4", "198.51.100.3:7"}, {"198.51.100.3:7"}},
      // Names and texts without a port go in unchanged, loopback-looking or not.
      {{"localhost:51820", "hub.example:1", "127.0.0.1"}, {"localhost:51820", "hub.example:1", "127.0.0.1"}},
      {{"[2001:db8::1]:9", "[2001:db8::1]:9"}, {"[2001:db8::1]:9"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    for (const char* t : c.texts) AddCandidate(list, t);
    EXPECT_EQ(list, c.want) << ListText(c.want);
  }
}

TEST(ProxyOwnerRules, CloakedFlagAndTexts) {
  models::Peer capable = MakePeer("a", "g");
  models::Peer old = MakePeer("b", "g");
  old.Version = "1.2.0";
  // Two ways lead to a cloaked peer: this node cloaks and the peer's version can (true with
  // 1.4.0), or the peer's own Cloak flag is set. The flag is enough by itself, as the last check
  // shows with version 1.2.0 and this node not cloaking.
  EXPECT_TRUE(PeerCloaked(true, capable));
  EXPECT_FALSE(PeerCloaked(false, capable));
  EXPECT_FALSE(PeerCloaked(true, old));
  old.Cloak = true;
  EXPECT_TRUE(PeerCloaked(false, old));
  EXPECT_EQ(LoopbackEndpoint(40123), "127.0.0.128:40123");
  // Quotes, backslashes and line breaks come out escaped, so a quoted value cannot break out of
  // its quotes or its log line.
  EXPECT_EQ(QuoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(ListText({"x:1", "y:2"}), "[x:1 y:2]");
  EXPECT_EQ(ListText({}), "[]");
  // A name is replaced by its address and the port is kept. Text that cannot be resolved, here
  // because port 99999 is out of range, comes back unchanged, so the failure surfaces at
  // registration.
  EXPECT_EQ(ResolveEndpointText("localhost:9"), "127.0.0.1:9");
  EXPECT_EQ(ResolveEndpointText("198.51.100.1:99999"), "198.51.100.1:99999");
}

TEST_F(ProxyOwnerTest, RandomPublicPortIsPublishedAndWireGuardMovesBehindIt) {
  // WireGuard starts on an ordinary port of its own, which shows that it is moved to an internal
  // port even though the random intent does not ask for 51820.
  device_->dev.Set(wireguard::Device{.name = "pwg0", .type = "userspace", .listen_port = 51820});
  models::Config c = BaseConfig();
  Start(c);
  auto proxy = owner_->getProxy();
  int port = owner_->ProxyPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(proxy->Addr()->port(), port);
  EXPECT_EQ(owner_->FirewallPort(), port);
  // Read from the manager, not from c: the owner publishes the port in the live configuration, and
  // the caller's c is passed as const and stays as it was.
  EXPECT_EQ(config_->GetConfigCopy().Wireguard.Self->ProxyPort, port);
  // WireGuard got a new internal port and the proxy forwards there.
  EXPECT_EQ(device_->ListenPort(), 41001);
  EXPECT_EQ(proxy->WGAddr().String(), "127.0.0.128:41001");
  EXPECT_TRUE(Logged(fmt::format("proxy - proxy on :{}, WG on :41001 (probe GUID=5e1f0000)", port))) << Log();

  // The same intent again changes nothing.
  owner_->ensureProxy(c);
  // The same pointer means no restart, and the port below still being 41001 means no second
  // internal port was asked for.
  EXPECT_EQ(owner_->getProxy(), proxy);
  EXPECT_EQ(device_->ListenPort(), 41001);
}

TEST_F(ProxyOwnerTest, TunnelDownLeavesEverythingAsItIs) {
  models::Config c = BaseConfig();
  // With the device gone ensureProxy gives up before it starts anything, so neither a proxy nor a
  // port appears.
  device_->dev.SetGone(true);
  owner_->ensureProxy(c);
  EXPECT_EQ(owner_->getProxy(), nullptr);
  EXPECT_EQ(owner_->ProxyPort(), 0);
  device_->dev.SetGone(false);
  Start(c);
  auto proxy = owner_->getProxy();
  device_->dev.SetGone(true);
  c.Wireguard.ListenPort = "51999";  // would restart with the tunnel up
  owner_->ensureProxy(c);
  // Neither call may touch the running proxy while the device cannot be read: the pointer stays
  // the same and the proxy is not stopping, although the intent has changed.
  owner_->verifyProxyWGPort();
  EXPECT_EQ(owner_->getProxy(), proxy);
  EXPECT_FALSE(proxy->stopping());
}

TEST_F(ProxyOwnerTest, VerifyRepairsLostAndDriftedWireGuardPort) {
  // The firewall hears of every internal port WireGuard gets, once each.
  std::vector<int> told;
  owner_->SetInternalPortObserver([&](int port) { told.push_back(port); });
  Start(BaseConfig());
  EXPECT_EQ(owner_->WGInternalPort(), 41001);
  auto proxy = owner_->getProxy();
  // Moves WireGuard without the owner knowing. The port is nonzero, so the picking device passes
  // it on and its counter stays at 41002 for the step below.
  ASSERT_TRUE(device_->ConfigureDevice("pwg0", {.listen_port = 43210}));
  // Compares the proxy's target with the port the device reports and follows the device, from
  // 41001 to 43210, rather than moving WireGuard back.
  owner_->verifyProxyWGPort();
  EXPECT_EQ(proxy->WGAddr().port(), 43210);
  EXPECT_TRUE(Logged("WG port drift: proxy targeted :41001, WG on :43210 - updating")) << Log();

  // A device that lost its port gets a random one, and the proxy follows.
  auto dev = device_->dev.Snapshot();
  dev.listen_port = 0;
  // Stored directly in the inner device, since a configure call with 0 would get a picked port at
  // once. The verify pass then finds 0 and asks for a port itself, which yields 41002.
  device_->dev.Set(dev);
  owner_->verifyProxyWGPort();
  EXPECT_EQ(device_->ListenPort(), 41002);
  EXPECT_EQ(proxy->WGAddr().port(), 41002);
  EXPECT_TRUE(Logged("WG port was 0, picked new internal port :41002")) << Log();
  // Nothing has drifted since the last pass, so this one must not add to told.
  owner_->verifyProxyWGPort();
  owner_->stopProxy();
  EXPECT_EQ(owner_->WGInternalPort(), 0);
  // One call for the start, one for the drift, one for the lost port and a 0 for the stop. A
  // repeated 41002 would mean that the idle verify pass had reported again.
  EXPECT_EQ(told, (std::vector<int>{41001, 43210, 41002, 0}));
}

TEST_F(ProxyOwnerTest, FailuresGiveWireGuardTheIntentPortBack) {
  // No random port for WireGuard: no proxy.
  class NoPort final : public wireguard::Client {
   public:
    wireguard::testing::MemoryDevice dev{"pwg0"};
    Result<wireguard::Device> GetDevice(std::string_view n) override { return dev.GetDevice(n); }
    Status ConfigureDevice(std::string_view n, const wireguard::DeviceConfig& c) override {
      // Unlike PortPickingDevice it writes a requested 0 through as 0, so the owner finds no
      // internal port after asking for one.
      return dev.ConfigureDevice(n, c);
    }
  };
  // The owner already exists from SetUp, yet it uses this client: the control is looked up when
  // needed and not kept from construction.
  wireguard::SetControl(std::make_shared<NoPort>());
  owner_->ensureProxy(BaseConfig());
  EXPECT_EQ(owner_->getProxy(), nullptr);
  EXPECT_TRUE(Logged("cannot allocate internal WG port")) << Log();

  // A public port out of range cannot be bound.
  wireguard::SetControl(device_);
  models::Config c = BaseConfig();
  // Passes PortIntent as 70000 and so reaches the bind, by which time WireGuard has already been
  // moved to 41001. This is the first request for port 0 that device_ sees, since the attempt
  // above went to the other client.
  c.Wireguard.ListenPort = "70000";
  owner_->ensureProxy(c);
  EXPECT_EQ(owner_->getProxy(), nullptr);
  EXPECT_EQ(owner_->ProxyPort(), 0);
  EXPECT_TRUE(Logged("cannot start proxy on :70000: listen udp :70000: invalid port")) << Log();
  // An invalid intent port cannot be set either: WireGuard stays where the
  // attempt left it, and the next pass tries again.
  EXPECT_EQ(device_->ListenPort(), 41001);
}

TEST_F(ProxyOwnerTest, TakenIntentPortGoesBackToWireGuard) {
  // Another socket holds the intent port, so the proxy cannot start.
  connproxy::testing::TestSocket holder(0, 0);
  // Read back from the bound socket, so the port is certain to be in use for as long as holder
  // lives.
  int taken = holder.addr().port();
  models::Config c = BaseConfig();
  c.Wireguard.ListenPort = std::to_string(taken);
  SetConfig(c);
  owner_->ensureProxy(c);
  EXPECT_EQ(owner_->getProxy(), nullptr);
  EXPECT_EQ(owner_->ProxyPort(), 0);
  // No proxy has run in this test, so there is no earlier port for the firewall to keep. After a
  // successful run the last port would stay, as RePortAndStop shows.
  EXPECT_EQ(owner_->FirewallPort(), 0);
  EXPECT_TRUE(Logged(fmt::format("cannot start proxy on :{}: ", taken))) << Log();
  // WireGuard had been moved to an internal port for the attempt and gets the intent port back
  // once the bind fails. The in-memory device opens no socket, so it accepts the port although
  // holder has it.
  EXPECT_EQ(device_->ListenPort(), taken);
}

TEST_F(ProxyOwnerTest, RePortAndStop) {
  auto none = owner_->rePortProxy();
  // Without a proxy the call returns an error instead of starting one.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "proxy not running");

  models::Config c = BaseConfig();
  // Text "0" and empty text are the same intent, so this too asks for a random public port.
  c.Wireguard.ListenPort = "0";
  Start(c);
  int first = owner_->ProxyPort();
  auto moved = owner_->rePortProxy();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_NE(*moved, first);
  EXPECT_EQ(owner_->ProxyPort(), *moved);
  EXPECT_EQ(owner_->FirewallPort(), *moved);
  EXPECT_EQ(config_->GetConfigCopy().Wireguard.Self->ProxyPort, *moved);
  // The intent did not change, so the next pass keeps the re-ported proxy.
  auto proxy = owner_->getProxy();
  // ensureProxy compares intents, not the port in use. Both are 0 here, so the port the proxy was
  // moved to is not taken for a deviation and undone.
  owner_->ensureProxy(c);
  EXPECT_EQ(owner_->getProxy(), proxy);
  EXPECT_EQ(owner_->ProxyPort(), *moved);

  {
    // Changes this one field in place. SetConfig(c) would overwrite the published ProxyPort that
    // is checked after the stop, because c does not carry it.
    std::unique_lock lock(config_->Mutex());
    config_->Instance().Wireguard.ListenPort = "51777";
  }
  config_->SyncInstanceCopy();
  // Takes the port to restore from the live configuration and not from the c the proxy was started
  // with: WireGuard lands on 51777.
  owner_->stopProxy();
  EXPECT_EQ(owner_->getProxy(), nullptr);
  // The pointer borrowed earlier keeps the stopped proxy alive, so its state can still be read.
  EXPECT_TRUE(proxy->stopping());
  EXPECT_EQ(owner_->ProxyPort(), 0);
  EXPECT_EQ(device_->ListenPort(), 51777);
  // The firewall keeps the last port; the published port stays too.
  EXPECT_EQ(owner_->FirewallPort(), *moved);
  EXPECT_EQ(config_->GetConfigCopy().Wireguard.Self->ProxyPort, *moved);
  EXPECT_TRUE(Logged("proxy - WG port restored to config"));
  EXPECT_TRUE(Logged("proxy - proxy stopped"));
  owner_->stopProxy();  // nothing to do
}

TEST_F(ProxyOwnerTest, ProbeQueueIsMadeOnceWithThePeerCountOfThatMoment) {
  EXPECT_EQ(owner_->getProxyProbeResults(), nullptr);
  models::Config c = BaseConfig();
  // 40 peers at the first start give a queue of 64 slots (ProbeQueueCapacity).
  for (int i = 0; i < 40; ++i) c.Wireguard.Peers->push_back(MakePeer(fmt::format("p{}", i), ""));
  Start(c);
  auto queue = owner_->getProxyProbeResults();
  ASSERT_NE(queue, nullptr);
  // Brings the count to 640, which would give 2048 slots if the queue were made again. Neither the
  // repeated ensureProxy nor the stop and restart below may do that, so a holder of the queue
  // keeps reading from the one that is filled.
  for (int i = 0; i < 600; ++i) c.Wireguard.Peers->push_back(MakePeer(fmt::format("q{}", i), ""));
  c.Wireguard.ListenPort = "0";  // same intent: no restart
  owner_->ensureProxy(c);
  owner_->stopProxy();
  owner_->ensureProxy(c);
  ASSERT_NE(owner_->getProxy(), nullptr);
  EXPECT_EQ(owner_->getProxyProbeResults(), queue);
  // Counts the free slots by pushing until the queue refuses. Nothing was queued before, so the
  // count is the full capacity.
  int taken = 0;
  while (queue->TryPush(connproxy::ProbeResult{})) ++taken;
  EXPECT_EQ(taken, 64);
}

TEST_F(ProxyOwnerTest, BorrowedProxyOutlivesItsStop) {
  Start(BaseConfig());
  auto proxy = owner_->getProxy();
  // Taken before the stop, since getPathProbes returns null afterwards. What was borrowed has to
  // stay usable: calls on it fail instead of reaching freed memory.
  auto probes = owner_->getPathProbes();
  ASSERT_NE(probes, nullptr);
  owner_->stopProxy();
  EXPECT_EQ(owner_->getPathProbes(), nullptr);
  // A stopped proxy: no entries, sends fail, nothing crashes.
  EXPECT_EQ(proxy->RegisterPeer("198.51.100.9:1", connproxy::Cloaking::kPlain, connproxy::PeerGUID{"g"},
                                connproxy::PeerName{"n"}, connproxy::EndpointKind::kStatic),
            0);
  EXPECT_EQ(proxy->EntryCount(), 0u);
  EXPECT_FALSE(probes->SendProbe("198.51.100.9:1", connproxy::ProbeNonce{}));
}

// ---- endpoints ----

TEST_F(ProxyOwnerTest, CandidateOrderFollowsTheConnectionState) {
  models::Config c = BaseConfig();
  models::Peer p = MakePeer("lan", "guid-lan");
  p.LocalEndpoint = "192.0.2.10:51820";
  p.PublicEndpoint = "198.51.100.20:51820";
  p.DiscoveredEndpoint = "198.51.100.21:40000";
  // Two of the four addresses are equal, so the duplicate rule leaves at most three candidates.
  p.Endpoint = "198.51.100.20:51820";  // same as the public one
  c.Wireguard.Peers->push_back(p);
  Start(c);
  auto& states = *states_;
  struct Case {
    stores::ConnectionState state;
    std::vector<std::string> want;
  } cases[] = {
      {stores::ConnectionState::Direct, {"198.51.100.20:51820", "198.51.100.21:40000"}},
      {stores::ConnectionState::Local, {"192.0.2.10:51820", "198.51.100.20:51820", "198.51.100.21:40000"}},
  };
  for (const auto& k : cases) {
    // The state is stored under the NodeID, while candidates are read back by GUID. Direct leaves
    // the local endpoint out; Local puts it first.
    states.UpdatePeerState(p.NodeID, stores::PeerState{.NodeID = p.NodeID, .ConnectMethod = k.state});
    owner_->ApplyProxyEndpoints(c);
    auto [key, list] = owner_->getProxy()->GetPeerCandidates("guid-lan");
    EXPECT_EQ(list, k.want) << stores::String(k.state);
    // The peer's key in the proxy is its first candidate, so a change of state can move the peer
    // to another key.
    EXPECT_EQ(key, k.want.front());
  }
  EXPECT_TRUE(Logged("buildCandidates lan: pub=\"198.51.100.20:51820\" obs=\"\" disc=\"198.51.100.21:40000\" "
                     "ep=\"198.51.100.20:51820\" localEP=\"192.0.2.10:51820\" -> [192.0.2.10:51820 "
                     "198.51.100.20:51820 198.51.100.21:40000]"))
      << Log();

  // A fresh observation comes after the public endpoint; the offline hook
  // makes it stale, so it drops out again. (An address the peer is not
  // known by is observed only once a test proved it: the owner's roam.)
  auto proxy = owner_->getProxy();
  // Gives the peer an observed address and returns its loopback port, with 0 meaning failure. The
  // state is still Local from the last case, which is why the local endpoint leads the list
  // expected below.
  ASSERT_GT(proxy->RoamPeer("guid-lan", *connproxy::WireAddr::Parse("198.51.100.22:1000")), 0);
  owner_->ApplyProxyEndpoints(c);
  EXPECT_EQ(proxy->GetPeerCandidates("guid-lan").second,
            (std::vector<std::string>{"192.0.2.10:51820", "198.51.100.20:51820", "198.51.100.22:1000",
                                      "198.51.100.21:40000"}));
  owner_->ClearProxyPeerObservation("guid-lan");
  owner_->ApplyProxyEndpoints(c);
  EXPECT_EQ(proxy->GetPeerCandidates("guid-lan").second, cases[1].want);
}

// The hub and the peers of one registration round, each in one of the
// ways the proxy treats a record.
models::Config EveryKindOfPeer() {
  models::Config c = BaseConfig();
  // This node cloaks, so peers at MakePeer's version come out cloaked and the one at 1.2.9 is
  // refused.
  c.Wireguard.Self->Cloak = true;
  models::Peer hub = MakePeer("hub", "guid-hub");
  hub.Endpoint = "198.51.100.1:51820";
  models::Peer second_hub = MakePeer("hub2", "guid-hub2");
  second_hub.Endpoint = "198.51.100.2:51820";
  c.Wireguard.Servers = std::vector<models::Peer>{hub, second_hub};

  models::Peer online = MakePeer("online", "guid-on");
  online.PublicEndpoint = "198.51.100.30:51820";
  online.Endpoint = "198.51.100.30:51820";
  online.ConnectedHub = Now().Add(-seconds(10));
  models::Peer offline = MakePeer("offline", "guid-off");
  offline.Endpoint = "198.51.100.31:51820";
  // Old enough to count as offline, while the 10 seconds of the peer above count as online.
  offline.ConnectedHub = Now().Add(-seconds(301));
  models::Peer nocloak = MakePeer("nocloak", "guid-nc");
  nocloak.Version = "1.2.9";
  nocloak.Endpoint = "198.51.100.32:51820";
  models::Peer looponly = MakePeer("looponly", "guid-lo");
  looponly.Endpoint = "127.0.0.1:51820";
  models::Peer named = MakePeer("named", "guid-name");
  named.Endpoint = "localhost:51899";
  models::Peer broken = MakePeer("broken", "guid-broken");
  // Goes into the candidate list as text and fails only at registration, because of its port.
  broken.Endpoint = "198.51.100.33:99999";
  // Tests address these peers by position, from online at 0 to broken at 5, so new ones belong at
  // the end.
  c.Wireguard.Peers = std::vector<models::Peer>{online, offline, nocloak, looponly, named, broken};
  return c;
}

// A peer name from the central service with a line break in it stays on
// its log line.
TEST_F(ProxyOwnerTest, PeerNameWithLineBreakIsEscapedInTheLog) {
  models::Config c = EveryKindOfPeer();
  (*c.Wireguard.Peers)[5].Name = "broken\n2026-01-01T00:00:00.000Z [W] proxy - forged";
  Start(c);
  (void)owner_->ApplyProxyEndpoints(c);
  // The double backslash stands for the two characters backslash and n in the log, in place of the
  // real line break. The rest of the name, shaped like a log entry of its own, stays inside the
  // warning.
  EXPECT_TRUE(Logged("peer broken\\n2026-01-01T00:00:00.000Z [W] proxy - forged: RegisterPeer(198.51.100.33:99999) "
                     "failed"))
      << Log();
  // Taken after the check above, because Logged and Log lock the same mutex. Each captured line
  // carries its own line break, and it has to be the last character.
  std::lock_guard lock(log_mu_);
  for (const auto& l : lines_) EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line per entry: " << l;
}

TEST_F(ProxyOwnerTest, ApplyRegistersAndReturnsTheLoopbackPorts) {
  const models::Config c = EveryKindOfPeer();
  Start(c);
  auto proxy = owner_->getProxy();

  // The result tells three outcomes apart. A key with a port means WireGuard uses that loopback
  // port, a key with port 0 means the peer gets no endpoint, and a missing key means the
  // configured endpoint stays.
  const peerplan::ProxyPorts ports = owner_->ApplyProxyEndpoints(c);
  const auto& servers = *c.Wireguard.Servers;
  const auto& peers = *c.Wireguard.Peers;
  using peerplan::ProxyView;

  // The first hub is registered static and cloaked as this node is.
  auto hub_entry = proxy->Entry("198.51.100.1:51820");
  ASSERT_TRUE(hub_entry);
  EXPECT_TRUE(hub_entry->registered);
  EXPECT_TRUE(hub_entry->cloaked);
  EXPECT_TRUE(hub_entry->static_endpoint);
  EXPECT_GT(hub_entry->loop_port, 0);
  EXPECT_EQ(ports.Of(servers[0]), (ProxyView{.running = true, .port = hub_entry->loop_port}));
  EXPECT_TRUE(Logged(fmt::format("hub: 198.51.100.1:51820 -> 127.0.0.128:{} (cloaked=true)", hub_entry->loop_port)))
      << Log();
  // The second hub is not the proxy's: it keeps its endpoint.
  EXPECT_FALSE(ports.by_key.contains(servers[1].PublicKey));

  auto on_entry = proxy->Entry("198.51.100.30:51820");
  ASSERT_TRUE(on_entry);
  EXPECT_EQ(ports.Of(peers[0]), (ProxyView{.running = true, .port = on_entry->loop_port}));
  EXPECT_TRUE(on_entry->cloaked);
  // Static because the peer has a PublicEndpoint. The named peer below has only an Endpoint and is
  // therefore not static.
  EXPECT_TRUE(on_entry->static_endpoint);
  EXPECT_EQ(proxy->GetPeerCandidates("guid-on").second, std::vector<std::string>{"198.51.100.30:51820"});
  // Offline: not listed (its endpoint is kept), not registered.
  EXPECT_FALSE(ports.by_key.contains(peers[1].PublicKey));
  EXPECT_FALSE(proxy->Entry("198.51.100.31:51820"));
  // Cannot cloak while this node cloaks: no port, no registration.
  EXPECT_EQ(ports.Of(peers[2]), (ProxyView{.running = true}));
  EXPECT_FALSE(proxy->Entry("198.51.100.32:51820"));
  // Only a loopback endpoint: skipped, no port.
  EXPECT_EQ(ports.Of(peers[3]), (ProxyView{.running = true}));
  EXPECT_TRUE(Logged("peer looponly: SKIP (ep=\"127.0.0.1:51820\" localEP=\"\")")) << Log();
  // A host name is registered under its address; roaming without a public
  // endpoint.
  auto named_entry = proxy->Entry("127.0.0.1:51899");
  ASSERT_TRUE(named_entry);
  EXPECT_FALSE(named_entry->static_endpoint);
  EXPECT_EQ(ports.Of(peers[4]), (ProxyView{.running = true, .port = named_entry->loop_port}));
  // A registration that fails: not listed, the configured endpoint is kept.
  EXPECT_FALSE(ports.by_key.contains(peers[5].PublicKey));
  EXPECT_TRUE(Logged("proxy - peer broken: RegisterPeer(198.51.100.33:99999) failed")) << Log();
  // Five keys: hub, online and named with ports, nocloak and looponly without. The three with
  // ports are also the three entries counted below.
  EXPECT_EQ(ports.by_key.size(), 5u);
  EXPECT_EQ(proxy->EntryCount(), 3u);

  // Again: the same loopback ports.
  EXPECT_EQ(owner_->ApplyProxyEndpoints(c), ports);
  // Registering with the running proxy through the state sync gives the
  // same ports.
  EXPECT_EQ(owner_->SyncProxyState(c, true), ports);
  // With false the proxy state is kept in step but no peers are registered, so there are no ports
  // to return, although the entries from before exist.
  EXPECT_TRUE(owner_->SyncProxyState(c, false).by_key.empty());
}

// The ports in the device write: WireGuard gets the loopback endpoints the
// registration handed out, none for a refused peer and the real one for
// the rest, from a configuration that keeps the real endpoints.
TEST_F(ProxyOwnerTest, WireGuardReachesTheProxiedPeersAtTheirLoopbackPorts) {
  models::Config c = EveryKindOfPeer();
  c.Wireguard.PrivateKey = wireguard::Key::GeneratePrivate().Base64();
  std::map<std::string, std::string> name_of_key;
  auto give_key = [&](models::Peer& p) {
    p.PublicKey = wireguard::Key::GeneratePrivate().PublicKey()->Base64();
    p.SecureIP = fmt::format("10.9.0.{}", name_of_key.size() + 1);
    p.ConnectedHub = p.ConnectedHub.IsZero() ? Now().Add(-seconds(5)) : p.ConnectedHub;
    name_of_key[p.PublicKey] = p.Name;
  };
  for (auto& hub : *c.Wireguard.Servers) give_key(hub);
  for (auto& peer : *c.Wireguard.Peers) give_key(peer);
  Start(c);
  auto proxy = owner_->getProxy();
  // Runs after the keys are in place, because the ports are filed under PublicKey and
  // WGConfigUpdate looks them up by it.
  const peerplan::ProxyPorts ports = owner_->ApplyProxyEndpoints(c);
  ASSERT_TRUE(wireguard::WGConfigUpdate(c, *states_, ports));

  std::map<std::string, std::string> endpoint_of;  // by name; "" for none
  for (const auto& p : device_->dev.Snapshot().peers) {
    endpoint_of[name_of_key.at(p.public_key.Base64())] = p.endpoint.valid() ? p.endpoint.String() : "";
  }
  // Loopback ports differ from run to run, so the expected texts are built from the proxy's own
  // entries.
  auto loopback = [&](const char* key) { return LoopbackEndpoint(proxy->Entry(key)->loop_port); };
  const std::map<std::string, std::string> want = {
      {"hub", loopback("198.51.100.1:51820")},
      {"hub2", "198.51.100.2:51820"},
      {"online", loopback("198.51.100.30:51820")},
      {"offline", "198.51.100.31:51820"},
      {"nocloak", ""},
      {"looponly", ""},
      {"named", loopback("127.0.0.1:51899")},
      {"broken", ""},  // its own endpoint does not parse
  };
  // Comparing whole maps also catches a peer that is missing from the device or one too many.
  EXPECT_EQ(endpoint_of, want);
}

TEST_F(ProxyOwnerTest, ApplyGivesNoPortsWithoutProxyOrSelf) {
  models::Config c = BaseConfig();
  models::Peer p = MakePeer("p", "guid-p");
  p.Endpoint = "198.51.100.40:51820";
  c.Wireguard.Peers->push_back(p);
  EXPECT_TRUE(owner_->ApplyProxyEndpoints(c).by_key.empty());
  Start(c);
  models::Config no_self = c;
  no_self.Wireguard.Self.reset();
  // The proxy is running here, so the missing Self alone is what yields no ports and no entries.
  EXPECT_TRUE(owner_->ApplyProxyEndpoints(no_self).by_key.empty());
  EXPECT_EQ(owner_->getProxy()->EntryCount(), 0u);
  // With Self: the same peer gets a port.
  EXPECT_GT(owner_->ApplyProxyEndpoints(c).Of(p).port, 0);
}

TEST_F(ProxyOwnerTest, HubWithoutPortIsNotRegistered) {
  models::Config c = BaseConfig();
  models::Peer hub = MakePeer("hub", "guid-hub");
  hub.Endpoint = "198.51.100.1";
  c.Wireguard.Servers->push_back(hub);
  Start(c);
  // The hub is left out of the result and nothing is registered: without a port in the text there
  // is no address to forward to.
  EXPECT_TRUE(owner_->ApplyProxyEndpoints(c).by_key.empty());
  EXPECT_EQ(owner_->getProxy()->EntryCount(), 0u);
}

TEST_F(ProxyOwnerTest, EntriesLeftOutFiveTimesAreDropped) {
  models::Config c = BaseConfig();
  models::Peer p = MakePeer("p", "guid-p");
  p.Endpoint = "198.51.100.41:51820";
  c.Wireguard.Peers->push_back(p);
  Start(c);
  EXPECT_GT(owner_->ApplyProxyEndpoints(c).Of(p).port, 0);
  auto proxy = owner_->getProxy();
  ASSERT_TRUE(proxy->Entry("198.51.100.41:51820"));
  // Its endpoint now fails to register: the old entry survives four passes,
  // while the peer keeps its configured endpoint.
  (*c.Wireguard.Peers)[0].Endpoint = "198.51.100.41:99999";
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(owner_->ApplyProxyEndpoints(c).by_key.empty()) << "pass " << i;
    // The entry is there after passes 1 to 4 and gone after the fifth. The grace period keeps one
    // failed pass from costing a peer its loopback port.
    EXPECT_EQ(proxy->Entry("198.51.100.41:51820").has_value(), i < 5) << "pass " << i;
  }
}

TEST_F(ProxyOwnerTest, AutomaticEntryThatWireGuardFollowedBecomesThePeers) {
  // A fixed key is enough, since no handshake is completed. The same key goes into the
  // configuration and the device peer, which is how the pass matches the two.
  std::array<uint8_t, 32> bytes{};
  bytes[0] = 7;
  wireguard::Key key(bytes);
  models::Config c = BaseConfig();
  models::Peer p = MakePeer("roamer", "guid-roam");
  p.PublicKey = key.Base64();
  p.Endpoint = "198.51.100.95:51820";
  c.Wireguard.Peers->push_back(p);
  Start(c);
  auto proxy = owner_->getProxy();
  owner_->ApplyProxyEndpoints(c);

  // The peer shows up from an address the proxy has no registration for.
  connproxy::testing::TestSocket moved;
  // The datagram comes from the test socket's own address, which belongs to no registered peer, so
  // the proxy makes an entry for it by itself.
  moved.Send(connproxy::testing::WGInitiation(0x42), connproxy::testing::Local(owner_->ProxyPort()));
  std::optional<connproxy::EntrySnapshot> automatic;
  // The proxy handles the datagram on a thread of its own, so the entry appears some time later.
  // The loop polls for up to 200 times 10 ms, two seconds, and ends as soon as the entry is there.
  for (int i = 0; i < 200 && !automatic; ++i) {
    automatic = proxy->Entry(moved.addr().String());
    if (!automatic) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(automatic);
  EXPECT_FALSE(automatic->registered);

  // WireGuard followed the peer there: the next pass adopts the entry.
  auto dev = device_->dev.Snapshot();
  // A device peer whose endpoint is the automatic entry's loopback port tells the owner that
  // WireGuard accepted this peer from there. That link is what assigns the unknown address to
  // roamer.
  dev.peers.push_back(wireguard::DevicePeer{
      .public_key = key, .endpoint = AddrPort(*IPAddr::Parse("127.0.0.128"), automatic->loop_port)});
  device_->dev.Set(dev);
  // The device was changed behind the cache's back. Without this the next pass could still see the
  // peer list from before and miss the new endpoint.
  wireguard::InvalidateWgPeerCache();
  owner_->ApplyProxyEndpoints(c);
  auto adopted = proxy->Entry(moved.addr().String());
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->registered);
  EXPECT_EQ(adopted->guid, "guid-roam");
  EXPECT_EQ(adopted->name, "roamer");
}

TEST_F(ProxyOwnerTest, PeerUpdateHookRegistersEvenPeersThatCannotCloak) {
  models::Config c = BaseConfig();
  c.Wireguard.Self->Cloak = true;
  Start(c);
  auto proxy = owner_->getProxy();
  models::Peer old = MakePeer("old", "guid-old");
  old.Version = "1.1.0";
  old.Endpoint = "198.51.100.50:51820";
  old.ConnectedHub = Now().Add(-seconds(3600));  // offline does not matter here
  // The hook applies neither the cloaking refusal nor the offline test of ApplyProxyEndpoints.
  // With this node cloaking and the peer at 1.1.0, the entry is made uncloaked instead of being
  // left out.
  owner_->UpdateProxyPeerEndpoint(old);
  auto e = proxy->Entry("198.51.100.50:51820");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->cloaked);
  EXPECT_EQ(e->guid, "guid-old");
  EXPECT_TRUE(Logged("signal peer_update: old -> 198.51.100.50:51820 (cloaked=false)")) << Log();

  // The peer's own flag outweighs its version, so the next update registers it cloaked. The new
  // address gives a fresh entry to check.
  old.Cloak = true;
  old.Endpoint = "198.51.100.51:51820";
  owner_->UpdateProxyPeerEndpoint(old);
  auto f = proxy->Entry("198.51.100.51:51820");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->cloaked);

  // No candidates: nothing.
  models::Peer none = MakePeer("none", "guid-none");
  // The single address is numeric loopback, which the candidate rule drops, so nothing is left to
  // register.
  none.Endpoint = "127.0.0.1:5";
  size_t before = proxy->EntryCount();
  owner_->UpdateProxyPeerEndpoint(none);
  EXPECT_EQ(proxy->EntryCount(), before);
  owner_->ClearProxyPeerObservation("guid-old");  // no observation: harmless
}

TEST_F(ProxyOwnerTest, SyncWithoutSelfStopsTheProxyAfterSavingItsState) {
  models::Config c = BaseConfig();
  models::Peer p = MakePeer("p", "guid-p");
  p.Endpoint = "198.51.100.60:51820";
  c.Wireguard.Peers->push_back(p);
  c.Wireguard.ListenPort = "51820";
  SetConfig(c);
  // Port 51820 may be in use on this host; a random intent keeps the test
  // independent of that.
  c.Wireguard.ListenPort = "";
  SetConfig(c);
  // No Start here: the sync itself starts the proxy, registers the peer, saves the state and
  // returns the ports.
  const peerplan::ProxyPorts ports = owner_->SyncProxyState(c, true);
  ASSERT_NE(owner_->getProxy(), nullptr) << Log();
  EXPECT_TRUE(Logged("saved proxy state: 1 peers")) << Log();
  EXPECT_EQ(ports.Of(p).port, owner_->getProxy()->Entry("198.51.100.60:51820")->loop_port);

  // Removed so that the file found after the next sync must come from the save made on the way to
  // stopping.
  std::filesystem::remove(StateFile());
  models::Config no_self = BaseConfig();
  no_self.Wireguard.Self.reset();
  no_self.Wireguard.ListenPort = "51790";
  SetConfig(no_self);
  // Without Self the sync stops the proxy even though false asks for no registration, and
  // WireGuard gets the configured 51790.
  owner_->SyncProxyState(no_self, false);
  EXPECT_EQ(owner_->getProxy(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(StateFile()));
  EXPECT_EQ(device_->ListenPort(), 51790);
  // No proxy and no Self: WireGuard follows the configuration.
  no_self.Wireguard.ListenPort = "51791";
  owner_->SyncProxyState(no_self, false);
  EXPECT_EQ(device_->ListenPort(), 51791);
}

// ---- state file ----

// Registers two peers, saves, stops; returns their loopback ports by GUID.
std::map<std::string, int> RegisterTwoAndStop(ProxyOwner& owner, const models::Config& c) {
  owner.ApplyProxyEndpoints(c);
  std::map<std::string, int> ports;
  // Read before the stop, because a stopped proxy has no entries left.
  for (const auto& e : owner.getProxy()->Entries()) ports[e.guid] = e.loop_port;
  owner.stopProxy();
  return ports;
}

models::Config TwoPeerConfig() {
  models::Config c = BaseConfig();
  models::Peer a = MakePeer("alpha", "guid-a");
  a.Endpoint = "198.51.100.70:51820";
  models::Peer b = MakePeer("beta", "guid-b");
  b.PublicEndpoint = "198.51.100.71:51820";
  // Self does not cloak, so beta is cloaked through its own flag and alpha is not. The saved file
  // therefore holds one entry of each kind.
  b.Cloak = true;
  c.Wireguard.Peers = std::vector<models::Peer>{a, b};
  return c;
}

TEST_F(ProxyOwnerTest, StateFileRoundTripGivesPeersTheirPortsBack) {
  models::Config c = TwoPeerConfig();
  Start(c);
  auto ports = RegisterTwoAndStop(*owner_, c);
  ASSERT_EQ(ports.size(), 2u);
  auto text = testutil::ReadFile(StateFile());
  // Fixes the exact text: peers in address order, a set order of fields, two-space indents and a
  // final line break. Doubled braces are fmt's way of writing single ones; the two ports are
  // filled in because they differ between runs.
  auto want = fmt::format(
      "{{\n  \"version\": 1,\n  \"nodeID\": \"self.node\",\n  \"peers\": {{\n"
      "    \"198.51.100.70:51820\": {{\n      \"cloaked\": false,\n      \"localPort\": {},\n"
      "      \"guid\": \"guid-a\",\n      \"name\": \"alpha\"\n    }},\n"
      "    \"198.51.100.71:51820\": {{\n      \"cloaked\": true,\n      \"localPort\": {},\n"
      "      \"guid\": \"guid-b\",\n      \"name\": \"beta\"\n    }}\n  }}\n}}\n",
      ports["guid-a"], ports["guid-b"]);
  EXPECT_EQ(text, want);
  EXPECT_EQ(std::filesystem::status(StateFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  ClearLog();
  owner_->ensureProxy(c);
  ASSERT_NE(owner_->getProxy(), nullptr);
  EXPECT_TRUE(Logged("loaded 2 port hints from proxy state")) << Log();
  // Counted before the peers are registered: loading only stores the saved ports as hints, and the
  // registration below is what turns them into the same loopback ports.
  EXPECT_EQ(connproxy::ProxyTestPeer::HintCount(*owner_->getProxy()), 2u);
  const peerplan::ProxyPorts again = owner_->ApplyProxyEndpoints(c);
  EXPECT_EQ(again.Of((*c.Wireguard.Peers)[0]).port, ports["guid-a"]);
  EXPECT_EQ(again.Of((*c.Wireguard.Peers)[1]).port, ports["guid-b"]);
}

TEST_F(ProxyOwnerTest, StaleStateFilesAreDeleted) {
  struct Case {
    const char* name;
    std::function<void(models::Config&)> change;
    bool kept;
    size_t hints;
  } cases[] = {
      {"other node", [](models::Config& c) { c.NodeID = "other.node"; }, false, 0},
      {"cloak switched on", [](models::Config& c) { c.Wireguard.Self->Cloak = true; }, false, 0},
      {"node without id", [](models::Config& c) { c.NodeID = ""; }, true, 2},
      {"unchanged", [](models::Config&) {}, true, 2},
  };
  models::Config c = TwoPeerConfig();
  Start(c);
  RegisterTwoAndStop(*owner_, c);
  const std::string saved = testutil::ReadFile(StateFile());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Written afresh for each case, since a case may delete the file. The pass below then starts
    // from the same saved state.
    testutil::WriteFile(StateFile(), saved);
    models::Config changed = c;
    k.change(changed);
    SetConfig(changed);
    ClearLog();
    owner_->ensureProxy(changed);
    ASSERT_NE(owner_->getProxy(), nullptr);
    EXPECT_EQ(std::filesystem::exists(StateFile()), k.kept);
    EXPECT_EQ(Logged("deleted stale proxy state file"), !k.kept) << Log();
    EXPECT_EQ(connproxy::ProxyTestPeer::HintCount(*owner_->getProxy()), k.hints);
    // The file is read when a proxy starts, so the next case needs this one stopped first.
    owner_->stopProxy();
  }
}

TEST_F(ProxyOwnerTest, FileWithoutNodeIDLoadsForAnyNode) {
  testutil::WriteFile(StateFile(),
                      R"({"version":1,"peers":{"198.51.100.80:1":{"cloaked":false,"localPort":40555,"guid":"g1"},)"
                      R"("198.51.100.81:1":{"cloaked":false,"guid":"g2"}}})");
  Start(BaseConfig());
  // Two peers are in the file but only one has a localPort, and an entry without one gives no
  // hint.
  EXPECT_EQ(connproxy::ProxyTestPeer::HintCount(*owner_->getProxy()), 1u);
  EXPECT_TRUE(Logged("loaded 1 port hints from proxy state")) << Log();
}

TEST_F(ProxyOwnerTest, UnreadableStateFiles) {
  struct Case {
    const char* name;
    const char* text;
    bool kept;
    const char* line;
  } cases[] = {
      {"not json", "this is not json", false, "[W] proxy - corrupt proxy state file, ignoring: proxy state: not valid JSON"},
      {"wrong type", R"({"version":"one","peers":{}})", false, "corrupt proxy state file, ignoring: "},
      {"version 2", R"({"version":2,"peers":{"198.51.100.80:1":{"cloaked":false,"localPort":40555,"guid":"g"}}})",
       true, "loaded 0 port hints from proxy state"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testutil::WriteFile(StateFile(), k.text);
    ClearLog();
    Start(BaseConfig());
    // Text that does not parse or has the wrong types is deleted. A well-formed file of version 2
    // is left in place and its ports are not used, so 0 hints are loaded from it.
    EXPECT_EQ(std::filesystem::exists(StateFile()), k.kept);
    EXPECT_EQ(connproxy::ProxyTestPeer::HintCount(*owner_->getProxy()), 0u);
    EXPECT_TRUE(Logged(k.line)) << Log();
    owner_->stopProxy();
  }
}

TEST_F(ProxyOwnerTest, SaveKeepsTheOldFileWhenItCannotWrite) {
  // Less than 1 MiB free.
  owner_ = NewOwner([](const char*, struct statfs* out) {
    *out = {};
    // 4096 bytes times 255 blocks is 1,044,480 bytes, 4 KiB short of the limit, so one block more
    // would reach it.
    out->f_bsize = 4096;
    out->f_bavail = 255;  // 1020 KiB
    return 0;
  });
  models::Config c = TwoPeerConfig();
  Start(c);
  owner_->ApplyProxyEndpoints(c);
  // A marker in place of the state: if the save got as far as writing, the marker would be gone.
  testutil::WriteFile(StateFile(), "old\n");
  owner_->SaveProxyState();
  EXPECT_EQ(testutil::ReadFile(StateFile()), "old\n");
  EXPECT_TRUE(Logged("[W] proxy - cannot save proxy state: insufficient disk space")) << Log();

  // A name that is not UTF-8 cannot be encoded: warning, old file kept.
  owner_ = NewOwner();
  (*c.Wireguard.Peers)[0].Name = "bad\xff";
  Start(c);
  owner_->ApplyProxyEndpoints(c);
  testutil::WriteFile(StateFile(), "old\n");
  owner_->SaveProxyState();
  EXPECT_EQ(testutil::ReadFile(StateFile()), "old\n");
  EXPECT_TRUE(Logged("[W] proxy - cannot marshal proxy state: ")) << Log();

  // No registered entry with a GUID: nothing written.
  owner_ = NewOwner();
  // There are no peers, so neither the explicit save nor the one made by stopProxy may replace the
  // marker with an empty state.
  Start(BaseConfig());
  testutil::WriteFile(StateFile(), "old\n");
  owner_->SaveProxyState();
  owner_->stopProxy();
  EXPECT_EQ(testutil::ReadFile(StateFile()), "old\n");
}

TEST_F(ProxyOwnerTest, SaveWritesOnlyWhenTheStateOrTheFileChanged) {
  // A rewrite (atomic replace) gives the file a new inode.
  auto id = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(StateFile().c_str(), &st), 0);
    // The modification time backs up the inode number, which a file system may reuse for the new
    // file.
    return std::pair{st.st_ino, st.st_mtim.tv_nsec};
  };
  models::Config c = TwoPeerConfig();
  Start(c);
  owner_->ApplyProxyEndpoints(c);
  owner_->SaveProxyState();
  const std::string text = testutil::ReadFile(StateFile());
  const auto first = id();
  owner_->SaveProxyState();
  EXPECT_EQ(id(), first) << "the same ports: not written again";

  // Removed, or replaced by another writer: written again.
  std::filesystem::remove(StateFile());
  owner_->SaveProxyState();
  EXPECT_EQ(testutil::ReadFile(StateFile()), text);
  // The owner's state has not changed here, so comparing ports alone would skip the write. The
  // save has to notice that the file itself is different.
  testutil::WriteFile(StateFile(), "old\n");
  owner_->SaveProxyState();
  EXPECT_EQ(testutil::ReadFile(StateFile()), text);

  // A failed write is tried again at the next save.
  std::filesystem::remove(StateFile());
  // A directory in the file's place cannot be replaced by a file, which makes the write fail. The
  // ports are still the ones saved before, so the failed attempt must not be remembered as done,
  // or the save after the removal would be skipped.
  std::filesystem::create_directory(StateFile());
  owner_->SaveProxyState();
  EXPECT_TRUE(Logged("[W] proxy - cannot write proxy state: ")) << Log();
  std::filesystem::remove(StateFile());
  owner_->SaveProxyState();
  EXPECT_EQ(testutil::ReadFile(StateFile()), text);

  // Another peer: written.
  models::Peer g = MakePeer("gamma", "guid-g");
  g.Endpoint = "198.51.100.72:51820";
  c.Wireguard.Peers->push_back(g);
  SetConfig(c);
  owner_->ApplyProxyEndpoints(c);
  owner_->SaveProxyState();
  EXPECT_NE(testutil::ReadFile(StateFile()).find("\"guid-g\""), std::string::npos);
  owner_->stopProxy();
}

TEST_F(ProxyOwnerTest, MissingDirectoryIsMade) {
  // Takes away the directory that SetUp made, so the write has to create it, with the mode checked
  // below.
  std::filesystem::remove_all(std::filesystem::path(StateFile()).parent_path());
  connproxy::ProxyState s;
  s.peers["198.51.100.90:1"] = {.cloaked = true, .local_port = 40100, .guid = "g"};
  ASSERT_TRUE(WriteProxyStateFile(StateFile(), s));
  auto back = ReadProxyStateFile(StateFile());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(StateFile()).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // A missing file is an ordinary case: the read fails without the warning checked below.
  EXPECT_FALSE(ReadProxyStateFile(tmp_.path() + "/none.json"));
  EXPECT_FALSE(Logged("cannot read proxy state"));
}

TEST_F(ProxyOwnerTest, StatusViews) {
  // Without a proxy the maps are absent, while a running proxy without entries gives an empty map,
  // as checked after the start. Callers can tell the two apart.
  EXPECT_FALSE(owner_->getProxyEndpoints());
  EXPECT_FALSE(owner_->getProxyCloaked());
  EXPECT_TRUE(owner_->getProxyPeerInfo().empty());
  models::Config c = TwoPeerConfig();
  Start(c);
  EXPECT_TRUE(owner_->getProxyEndpoints()->empty());
  owner_->ApplyProxyEndpoints(c);
  auto endpoints = owner_->getProxyEndpoints();
  auto cloaked = owner_->getProxyCloaked();
  ASSERT_TRUE(endpoints && cloaked);
  ASSERT_EQ(endpoints->size(), 2u);
  for (const auto& e : owner_->getProxy()->Entries()) {
    // The views are keyed by the loopback port in decimal text, not by the peer's address.
    std::string port = std::to_string(e.loop_port);
    EXPECT_EQ(endpoints->at(port), e.key);
    EXPECT_EQ(cloaked->at(port), e.guid == "guid-b");
  }
  EXPECT_EQ(owner_->getProxyPeerInfo().size(), 2u);
}

// The sync pass asks for the node's key on every pass: an unchanged key is
// not derived again (the proxy keeps the check it has), a changed one
// reaches the proxy on the next pass, and a removed one takes the check
// away.
TEST_F(ProxyOwnerTest, NodeKeyIsHandedOnOnlyWhenItChanged) {
  auto first = wgkey::GenerateKeyPair();
  auto second = wgkey::GenerateKeyPair();
  ASSERT_TRUE(first && second);
  // Computes what a check built from this public key expects for the fixed message. Equal results
  // show that the proxy's check was built from the same key.
  auto mac1_of = [](const wgkey::Key& pub) {
    connproxy::WGPublicKey k;
    std::copy(pub.bytes().begin(), pub.bytes().end(), k.begin());
    return connproxy::Mac1Check(k).Expected(connproxy::testing::WGInitiation(7));
  };
  const auto msg = connproxy::testing::WGInitiation(7);
  models::Config c = BaseConfig();
  c.Wireguard.PrivateKey = first->private_key.Base64();
  Start(c);
  auto proxy = owner_->getProxy();
  using connproxy::ProxyTestPeer;
  const auto check = ProxyTestPeer::NodeKeyCheck(*proxy);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Expected(msg), mac1_of(first->public_key));

  struct Step {
    const char* name;
    std::string private_key;
    bool same_check;  // the proxy keeps the check it had
    std::optional<wgkey::Key> public_key;  // whose check it holds; none: no check
  };
  // Each step builds on the one before, because same_check compares with the previous step's
  // check. Putting the first key back still counts as a change, since the removal left no check to
  // keep.
  const std::vector<Step> steps = {
      {"unchanged", first->private_key.Base64(), true, first->public_key},
      {"unchanged again", first->private_key.Base64(), true, first->public_key},
      {"new key", second->private_key.Base64(), false, second->public_key},
      {"new key unchanged", second->private_key.Base64(), true, second->public_key},
      {"key removed", "", false, std::nullopt},
      {"key back", first->private_key.Base64(), false, first->public_key},
  };
  auto before = check;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    c.Wireguard.PrivateKey = step.private_key;
    SetConfig(c);
    EXPECT_TRUE(owner_->SyncProxyState(c, false).by_key.empty());
    ASSERT_EQ(owner_->getProxy(), proxy) << "the proxy keeps running";
    const auto now = ProxyTestPeer::NodeKeyCheck(*proxy);
    // Compares identity, not content: a check derived again from the same key would expect the
    // same value but be a different object.
    EXPECT_EQ(now == before, step.same_check);
    if (step.public_key) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->Expected(msg), mac1_of(*step.public_key));
    } else {
      EXPECT_EQ(now, nullptr);
    }
    before = now;
  }
}

// Pass after pass over many peers that stay as they are, one peer changes
// between passes: each pass gives the unchanged peers the ports they had
// and acts on the changed one at once.
TEST_F(ProxyOwnerTest, EachPassActsOnTheChangedPeerAndKeepsTheRest) {
  models::Config c = BaseConfig();
  models::Peer hub = MakePeer("hub", "guid-hub");
  hub.Endpoint = "198.51.100.1:51820";
  c.Wireguard.Servers = std::vector<models::Peer>{hub};
  for (int i = 0; i < 20; ++i) {
    models::Peer p = MakePeer(fmt::format("steady{}", i), fmt::format("guid-steady{}", i));
    p.Endpoint = fmt::format("198.51.100.{}:51820", 100 + i);
    p.ConnectedHub = Now().Add(-seconds(5));
    c.Wireguard.Peers->push_back(p);
  }
  models::Peer mover = MakePeer("mover", "guid-mover");
  mover.Endpoint = "198.51.100.50:51820";
  mover.ConnectedHub = Now().Add(-seconds(5));
  c.Wireguard.Peers->push_back(mover);
  // The mover is the last peer, and the steps edit it in c itself, so a change stays in force for
  // the steps that follow.
  auto moving = [&]() -> models::Peer& { return c.Wireguard.Peers->back(); };
  Start(c);
  auto proxy = owner_->getProxy();

  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> mover_at;  // the mover's entry; none: the mover gets no port
  };
  // The order matters: "still offline" relies on the step before it, and "unchanged after the
  // move" on the new endpoint.
  const std::vector<Step> steps = {
      {"first pass", [] {}, "198.51.100.50:51820"},
      {"unchanged", [] {}, "198.51.100.50:51820"},
      {"hub lost sight of it", [&] { moving().ConnectedHub = Now().Add(-seconds(400)); }, std::nullopt},
      {"still offline", [] {}, std::nullopt},
      {"back online", [&] { moving().ConnectedHub = Now().Add(-seconds(5)); }, "198.51.100.50:51820"},
      {"endpoint moved", [&] { moving().Endpoint = "198.51.100.51:51821"; }, "198.51.100.51:51821"},
      {"unchanged after the move", [] {}, "198.51.100.51:51821"},
  };
  std::optional<peerplan::ProxyPorts> steady_before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    SetConfig(c);
    const peerplan::ProxyPorts ports = owner_->SyncProxyState(c, true);
    // The hub, 20 steady peers and the mover make 22. While the mover is offline its key is
    // missing altogether, which leaves 21 and keeps its configured endpoint in use.
    EXPECT_EQ(ports.by_key.size(), step.mover_at ? 22u : 21u);
    // The mover.
    if (step.mover_at) {
      auto entry = proxy->Entry(*step.mover_at);
      ASSERT_TRUE(entry);
      EXPECT_TRUE(entry->registered);
      EXPECT_EQ(entry->guid, "guid-mover");
      EXPECT_EQ(ports.Of(moving()), (peerplan::ProxyView{.running = true, .port = entry->loop_port}));
    } else {
      EXPECT_FALSE(ports.by_key.contains(moving().PublicKey));
    }
    // The others: the ports of the first pass, every time.
    peerplan::ProxyPorts steady = ports;
    // The mover's port may change, so it is taken out before the rest is compared with the
    // previous pass. The first pass has nothing to compare with and only sets the baseline.
    steady.by_key.erase(moving().PublicKey);
    if (steady_before) {
      EXPECT_EQ(steady, *steady_before);
    }
    steady_before = steady;
  }
}

}  // namespace
}  // namespace palvenor::proxyowner
