// The full update, per-peer writes and the nudge against a real wireguard-go,
// each test in its own throw-away namespaces.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/stores/peer_state.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "intern/wireguard/control.h"
#include "intern/wireguard/peer_cache.h"
#include "intern/wireguard/peer_write.h"
#include "intern/wireguard/sync.h"
#include "intern/wireguard/testing/wireguard_go.h"
#include "intern/wireguard/userspace_start.h"

namespace palvenor::wireguard {
namespace {

using std::chrono::seconds;

// The real control interface, counting what goes through it.
class CountingControl final : public Client {
 public:
  Result<Device> GetDevice(std::string_view name) override {
    ++reads;
    return real_.GetDevice(name);
  }
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override {
    ++writes;
    return real_.ConfigureDevice(name, cfg);
  }
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

 private:
  Control real_;
};

Key K(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[31] = 0x33;
  return Key(b);
}
IPPrefix P(const char* text) { return *IPPrefix::Parse(text); }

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

// Inside the namespaces: a private root for the agent's files, the
// userspace device pwg0 and a counting control interface.
std::shared_ptr<CountingControl> SetUpDevice(const testutil::TempDir& dir, Captured& log) {
  paths::SetPathsRoot(dir.path());
  std::filesystem::create_directories(std::filesystem::path(paths::GetPaths().PeerStateFile).parent_path());
  // wireguard-go always puts its socket in /var/run/wireguard (private here).
  std::filesystem::create_directories(dir.path() + "/var/run");
  std::filesystem::create_directory_symlink("/var/run/wireguard", dir.path() + "/var/run/wireguard");
  paths::SetWgInterfaceName("pwg0");
  logging::UpdateSettings("trace", {"wireguard", "routes"});
  logging::SetSink([&log](std::string_view line) {
    std::lock_guard lock(log.mu);
    log.lines.emplace_back(line);
  });
  auto started = StartUserspaceProgram(WireguardGoPath(), "pwg0");
  EXPECT_TRUE(started) << (started ? "" : started.error().text());
  auto control = std::make_shared<CountingControl>();
  SetControl(control);
  return control;
}

models::Config MeshConfig(int peers) {
  Time now = Now();
  models::Config c;
  c.Wireguard.PrivateKey = Key::GeneratePrivate().Base64();
  c.Wireguard.Network = "10.8.0.0/18";
  c.Wireguard.Servers = std::vector<models::Peer>{
      {.Name = "hub", .PublicKey = K(9000).Base64(), .SecureIP = "10.8.0.1", .Endpoint = "198.51.100.1:51820"}};
  c.Wireguard.Peers = std::vector<models::Peer>{};
  for (int i = 0; i < peers; ++i) {
    c.Wireguard.Peers->push_back(models::Peer{
        .NodeID = fmt::format("node{}", i), .Name = fmt::format("peer{}", i), .PublicKey = K(i + 1).Base64(),
        .SecureIP = fmt::format("10.8.{}.{}", 1 + i / 250, 1 + i % 250),
        .Endpoint = fmt::format("198.51.100.{}:{}", 10 + i % 200, 40000 + i), .RelayHost = i == 3,
        .PersistentKeepalive = i % 3 == 0 ? "15" : "25", .ConnectedHub = now,
        .VirtualDevices = i % 4 == 0 ? std::optional(std::vector<models::PeerVDev>{
                                           {.SecureIP = fmt::format("10.8.40.{}", 1 + i % 250)}})
                                     : std::nullopt});
  }
  // A peer gone quiet and one added by hand are removed.
  c.Wireguard.Peers->push_back(models::Peer{.NodeID = "old", .Name = "old", .PublicKey = K(9001).Base64(),
                                            .SecureIP = "10.8.50.1", .ConnectedHub = now.Add(-seconds(901))});
  return c;
}

TEST(SyncSystemTest, FullUpdateIsOneWriteAndIdempotent) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    auto control = SetUpDevice(dir, log);
    stores::PeerStateManager states(paths::GetPaths().PeerStateFile);
    // A peer that was configured by hand before.
    DeviceConfig manual;
    manual.peers.push_back(PeerConfig{.public_key = K(9002), .allowed_ips = {P("10.9.9.9/32")}});
    ASSERT_TRUE(control->ConfigureDevice("pwg0", manual));
    control->writes = 0;
    control->reads = 0;

    const int n = 60;
    for (int i = 0; i < n; i += 2) {
      states.UpdatePeerState(
          fmt::format("node{}", i), {.ConnectMethod = i % 4 == 0 ? stores::ConnectionState::Direct
                                                                 : stores::ConnectionState::Local});
    }
    models::Config cfg = MeshConfig(n);
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    EXPECT_EQ(control->writes, 1);
    EXPECT_EQ(control->reads, 1);

    auto dev = Control().GetDevice("pwg0");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->private_key.Base64(), cfg.Wireguard.PrivateKey);
    ASSERT_EQ(dev->peers.size(), static_cast<size_t>(n + 1));
    auto find = [&](const Key& k) -> const DevicePeer* {
      for (const auto& p : dev->peers) {
        if (p.public_key == k) return &p;
      }
      return nullptr;
    };
    ASSERT_NE(find(K(9000)), nullptr);
    EXPECT_EQ(find(K(9000))->endpoint.String(), "198.51.100.1:51820");
    EXPECT_EQ(find(K(9000))->persistent_keepalive, seconds(25));
    // node0: reachable, with a virtual device, keepalive 15.
    ASSERT_NE(find(K(1)), nullptr);
    EXPECT_EQ(find(K(1))->allowed_ips.size(), 2u);
    EXPECT_EQ(find(K(1))->persistent_keepalive, seconds(15));
    // node1: no state, no handshake: relayed, silent.
    EXPECT_TRUE(find(K(2))->allowed_ips.empty());
    EXPECT_EQ(find(K(2))->persistent_keepalive, seconds(0));
    // node3: a relay host carries the network.
    EXPECT_EQ(find(K(4))->allowed_ips.size(), 2u);
    EXPECT_EQ(find(K(9001)), nullptr);
    EXPECT_EQ(find(K(9002)), nullptr);

    // Again: the device already matches, nothing is written.
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    EXPECT_EQ(control->writes, 1);
    EXPECT_EQ(control->reads, 2);
    EXPECT_TRUE(log.Has("WGConfigUpdate: device already matches config"));

    // One changed key is one write.
    (*cfg.Wireguard.Peers)[10].PublicKey = K(9003).Base64();
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    EXPECT_EQ(control->writes, 2);
    dev = Control().GetDevice("pwg0");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->peers.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(find(K(11)), nullptr);
    EXPECT_NE(find(K(9003)), nullptr);
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    EXPECT_EQ(control->writes, 2);

    // The listen port: a bad text keeps it, a good one sets it.
    int before = GetListenPort("pwg0");
    cfg.Wireguard.ListenPort = "70000";
    ASSERT_TRUE(WGCheckPort(cfg));
    EXPECT_EQ(GetListenPort("pwg0"), before);
    cfg.Wireguard.ListenPort = "51777";
    ASSERT_TRUE(WGCheckPort(cfg));
    EXPECT_EQ(GetListenPort("pwg0"), 51777);
    auto picked = SetListenPort("pwg0", 0);
    ASSERT_TRUE(picked) << picked.error().text();
    EXPECT_GT(*picked, 0);
  });
}

// The real control interface, keeping every write by device name.
class RecordingControl final : public Client {
 public:
  Result<Device> GetDevice(std::string_view name) override { return real_.GetDevice(name); }
  Status ConfigureDevice(std::string_view name, const DeviceConfig& cfg) override {
    {
      std::lock_guard lock(mu_);
      writes_[std::string(name)].push_back(cfg);
    }
    return real_.ConfigureDevice(name, cfg);
  }
  // The writes to name since the last call, as one comparable text: per
  // write the private-key flag and its entries in key order.
  std::string TakeWrites(const std::string& name) {
    std::lock_guard lock(mu_);
    std::string out;
    for (const DeviceConfig& w : writes_[name]) {
      std::vector<std::string> lines;
      for (const PeerConfig& p : w.peers) {
        std::vector<std::string> ips;
        for (const auto& ip : p.allowed_ips) ips.push_back(ip.String());
        std::sort(ips.begin(), ips.end());
        lines.push_back(fmt::format("{} remove={} update_only={} endpoint={} keepalive={} replace={} ips={}",
                                    p.public_key.Base64(), p.remove, p.update_only,
                                    p.endpoint ? p.endpoint->String() : "-",
                                    p.persistent_keepalive ? p.persistent_keepalive->count() : -1,
                                    p.replace_allowed_ips, fmt::join(ips, ",")));
      }
      std::sort(lines.begin(), lines.end());
      out += fmt::format("write private_key={}\n{}\n", w.private_key.has_value(), fmt::join(lines, "\n"));
    }
    writes_.erase(name);
    return out;
  }

 private:
  Control real_;
  std::mutex mu_;
  std::map<std::string, std::vector<DeviceConfig>> writes_;
};

// What a device holds that the device write sets, peers in key order.
std::string DeviceText(const std::string& name) {
  auto dev = Control().GetDevice(name);
  if (!dev) return "unreadable: " + dev.error().text();
  std::vector<std::string> lines;
  for (const auto& p : dev->peers) {
    std::vector<std::string> ips;
    for (const auto& ip : p.allowed_ips) ips.push_back(ip.String());
    std::sort(ips.begin(), ips.end());
    lines.push_back(fmt::format("{} endpoint={} keepalive={} ips={}", p.public_key.Base64(), p.endpoint.String(),
                                p.persistent_keepalive.count(), fmt::join(ips, ",")));
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("private_key={}\n{}", dev->private_key.Base64(), fmt::join(lines, "\n"));
}

void Wg(std::vector<std::string> args) {
  args.insert(args.begin(), "wg");
  auto r = system::GetRunner().RunChecked(system::Command{.argv = args});
  EXPECT_TRUE(r) << system::CommandText(args) << ": " << (r ? "" : r.error().text());
}

// Two real devices take the same passes: pwg0 through the snapshot form,
// which skips the plan while nothing changed, pwg1 through the form that
// plans every time. Every change, to the record, the peers' facts, the
// proxy's ports, the clock or made by another program on the device, must
// give both the same writes and leave both devices the same; a pass on
// unchanged inputs makes no plan and writes nothing.
TEST(SyncSystemTest, QuietPassesSkipThePlanAndWriteWhatAFullPlanWrites) {
  REQUIRE_WIREGUARD_GO();
  if (!system::LookPath("wg")) GTEST_SKIP() << "wg (wireguard-tools) not installed";
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    auto clock = std::make_shared<FakeClock>(Now());
    SetClock(clock);
    SetUpDevice(dir, log);
    auto second = StartUserspaceProgram(WireguardGoPath(), "pwg1");
    ASSERT_TRUE(second) << second.error().text();
    auto control = std::make_shared<RecordingControl>();
    SetControl(control);
    stores::PeerStateManager states(paths::GetPaths().PeerStateFile);
    for (int i = 0; i < 12; i += 3) {
      states.UpdatePeerState(fmt::format("node{}", i), {.ConnectMethod = stores::ConnectionState::Direct});
    }

    models::Config cfg = MeshConfig(12);
    // Ten seconds from being left off the device.
    (*cfg.Wireguard.Peers)[8].ConnectedHub = Now().Add(-seconds(890));
    auto snapshot = std::make_shared<const models::Config>(cfg);
    peerplan::ProxyPorts proxy;
    DeviceWriteMemo memo;
    auto edit = [&](const std::function<void(models::Config&)>& fn) {
      models::Config next = *snapshot;
      fn(next);
      snapshot = std::make_shared<const models::Config>(std::move(next));
    };
    struct Writes {
      std::string quiet, full;
      uint64_t skipped = 0;
    };
    auto pass = [&] {
      const uint64_t skipped = memo.Skipped();
      paths::SetWgInterfaceName("pwg0");
      EXPECT_TRUE(WGConfigUpdate(snapshot, states, proxy, memo));
      paths::SetWgInterfaceName("pwg1");
      EXPECT_TRUE(WGConfigUpdate(*snapshot, states, proxy));
      return Writes{control->TakeWrites("pwg0"), control->TakeWrites("pwg1"), memo.Skipped() - skipped};
    };
    Writes first = pass();
    EXPECT_FALSE(first.quiet.empty());
    EXPECT_EQ(first.quiet, first.full);
    EXPECT_EQ(first.skipped, 0u);
    // After a write the device is read and planned once more: nothing to write.
    Writes settle = pass();
    EXPECT_TRUE(settle.quiet.empty()) << settle.quiet;
    EXPECT_TRUE(settle.full.empty()) << settle.full;
    EXPECT_EQ(settle.skipped, 0u);

    const std::string moved_key = K(3).Base64();
    struct Case {
      const char* what;
      std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}},
        {"a peer's endpoint in the record",
         [&] { edit([](models::Config& c) { (*c.Wireguard.Peers)[1].Endpoint = "198.51.100.99:41001"; }); }},
        {"a peer left the record",
         [&] { edit([](models::Config& c) { c.Wireguard.Peers->erase(c.Wireguard.Peers->begin() + 5); }); }},
        {"an equal record in a new snapshot", [&] { edit([](models::Config&) {}); }},
        {"a peer's state",
         [&] { states.UpdatePeerState("node1", {.ConnectMethod = stores::ConnectionState::Direct}); }},
        {"the proxy's ports",
         [&] { proxy.by_key[K(8).Base64()] = peerplan::ProxyView{.running = true, .port = 40123}; }},
        {"another program removed a peer", [&] {
           for (const char* dev : {"pwg0", "pwg1"}) Wg({"set", dev, "peer", K(7).Base64(), "remove"});
         }},
        {"another program moved an endpoint", [&] {
           for (const char* dev : {"pwg0", "pwg1"}) Wg({"set", dev, "peer", moved_key, "endpoint", "203.0.113.9:4000"});
         }},
        {"another program added a peer", [&] {
           for (const char* dev : {"pwg0", "pwg1"}) {
             Wg({"set", dev, "peer", K(8000).Base64(), "allowed-ips", "10.9.9.9/32"});
           }
         }},
        {"another program cleared a peer's allowed IPs", [&] {
           for (const char* dev : {"pwg0", "pwg1"}) Wg({"set", dev, "peer", K(1).Base64(), "allowed-ips", ""});
         }},
        {"the clock passed a peer's inactive age", [&] { clock->Advance(seconds(20)); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.change();
      Writes w = pass();
      EXPECT_EQ(w.quiet, w.full);
      EXPECT_EQ(DeviceText("pwg0"), DeviceText("pwg1"));
      if (std::string_view(c.what) == "nothing" || std::string_view(c.what) == "an equal record in a new snapshot") {
        // A new snapshot is planned again, and finds nothing to write.
        EXPECT_TRUE(w.quiet.empty());
        EXPECT_EQ(w.skipped, std::string_view(c.what) == "nothing" ? 1u : 0u);
      } else {
        EXPECT_FALSE(w.quiet.empty());
        EXPECT_EQ(w.skipped, 0u);
      }
      // Everything is settled: the pass after a write plans once more and
      // writes nothing, and the next makes no plan.
      Writes again = pass();
      EXPECT_TRUE(again.quiet.empty()) << again.quiet;
      EXPECT_TRUE(again.full.empty()) << again.full;
      if (!w.quiet.empty()) again = pass();
      EXPECT_EQ(again.skipped, 1u);
      EXPECT_TRUE(again.quiet.empty()) << again.quiet;
    }
    SetControl(nullptr);
    SetClock(nullptr);
  });
}

TEST(SyncSystemTest, ThousandPeersInOneWrite) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    auto control = SetUpDevice(dir, log);
    stores::PeerStateManager states(paths::GetPaths().PeerStateFile);
    models::Config cfg = MeshConfig(1000);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    auto first = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(control->writes, 1);
    auto dev = Control().GetDevice("pwg0");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->peers.size(), 1001u);
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WGConfigUpdate(cfg, states));
    auto again = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(control->writes, 1);
    std::printf("1000 peers: first update %s, unchanged update %s\n", FormatDuration(first).c_str(),
                FormatDuration(again).c_str());
  });
}

TEST(SyncSystemTest, PerPeerWritesOnTheRealDevice) {
  REQUIRE_WIREGUARD_GO();
  testns::RunIsolated([] {
    testutil::TempDir dir;
    Captured log;
    auto control = SetUpDevice(dir, log);
    DeviceConfig init;
    init.peers.push_back(PeerConfig{.public_key = K(1), .persistent_keepalive = seconds(25),
                                    .allowed_ips = {P("10.8.0.2/32"), P("10.8.1.2/32")}});
    ASSERT_TRUE(control->ConfigureDevice("pwg0", init));
    control->writes = 0;
    const std::string key = K(1).Base64();

    // Reordered prefixes with the same keepalive state: skipped.
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(key, {P("10.8.1.2/32"), P("10.8.0.2/32")})));
    EXPECT_EQ(control->writes, 0);

    // An empty list: one write, keepalive 0; the repeat is skipped.
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(key, {})));
    EXPECT_EQ(control->writes, 1);
    auto peer = GetPeer("pwg0", key);
    ASSERT_TRUE(peer) << peer.error().text();
    EXPECT_TRUE(peer->allowed_ips.empty());
    EXPECT_EQ(peer->persistent_keepalive, seconds(0));
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(key, {})));
    EXPECT_EQ(control->writes, 1);
    EXPECT_TRUE(log.Has("unchanged (0 IPs), skipping"));

    // Update-only never creates an absent peer.
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteNetworks(K(2).Base64(), {P("10.8.0.3/32")})));
    EXPECT_EQ(GetPeer("pwg0", K(2).Base64()).error().text(), "peer not found");

    // PeerUpdate creates a peer with an endpoint and no allowed IPs.
    models::Peer p{.PublicKey = K(3).Base64(), .Endpoint = "198.51.100.20:41000", .PersistentKeepalive = "20"};
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint)));
    peer = GetPeer("pwg0", K(3).Base64());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->endpoint.String(), "198.51.100.20:41000");
    EXPECT_TRUE(peer->allowed_ips.empty());
    EXPECT_EQ(peer->persistent_keepalive, seconds(20));
    EXPECT_EQ(LastHandshakeAge("pwg0", K(3).Base64()), "never");
    EXPECT_EQ(LastHandshakeAge("pwg0", K(9).Base64()), "not found");

    // A bad keepalive is an error and nothing is written.
    int writes = control->writes;
    models::Peer bad{.PublicKey = K(4).Base64(), .Endpoint = "198.51.100.21:41001", .PersistentKeepalive = "x"};
    EXPECT_FALSE(Apply("pwg0", peerplan::WriteEndpoint(bad, bad.Endpoint)));
    EXPECT_EQ(control->writes, writes);
    EXPECT_EQ(GetPeer("pwg0", K(4).Base64()).error().text(), "peer not found");
    // A peer without allowed IPs stays silent whatever its text says.
    p.Endpoint = "198.51.100.21:41001";
    p.PersistentKeepalive = "x";
    ASSERT_TRUE(Apply("pwg0", peerplan::WriteEndpoint(p, p.Endpoint)));
    peer = GetPeer("pwg0", K(3).Base64());
    EXPECT_EQ(peer->endpoint.String(), "198.51.100.21:41001");
    EXPECT_EQ(peer->persistent_keepalive, seconds(0));

    // The cache serves the device's records by key.
    auto all = GetWgPeersCache();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.contains(key));
    EXPECT_TRUE(all.contains(K(3).Base64()));
  });
}

// Receives one datagram and returns the kernel's arrival time for it (so the
// gaps measured do not depend on when this thread got scheduled), or nothing.
std::optional<std::chrono::nanoseconds> recvStamped(int fd, int flags, char* byte) {
  char buf[16];
  iovec iov{.iov_base = buf, .iov_len = sizeof(buf)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, flags);
  if (n != 1) return std::nullopt;
  *byte = buf[0];
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return std::nullopt;
}

TEST(SyncSystemTest, NudgeSendsThreeSpacedBytesToPortOne) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)), 0);

    NudgeWireGuard("127.0.0.1");
    // The three datagrams are spaced by at least 100 ms in all; the call does
    // not wait for them, so when it returns the last one cannot be queued yet.
    std::vector<std::chrono::nanoseconds> arrivals;
    char byte = 1;
    while (auto at = recvStamped(fd, MSG_DONTWAIT, &byte)) {
      EXPECT_EQ(byte, 0);
      arrivals.push_back(*at);
    }
    EXPECT_LT(arrivals.size(), 3u);

    while (arrivals.size() < 3) {
      auto at = recvStamped(fd, 0, &byte);
      if (!at) break;
      EXPECT_EQ(byte, 0);
      arrivals.push_back(*at);
    }
    // And no fourth.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    char extra;
    EXPECT_LT(recv(fd, &extra, 1, MSG_DONTWAIT), 0);
    close(fd);
    ASSERT_EQ(arrivals.size(), 3u);
    // The sender sleeps between datagrams: a loaded machine may stretch the
    // gaps between arrivals, never shrink them.
    for (size_t i = 1; i < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(45));
    }
  });
}

}  // namespace
}  // namespace palvenor::wireguard
