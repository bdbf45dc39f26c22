// The LAN scan over a bridge: the scanning namespace owns the bridge and
// 10.231.77.1/24; three device namespaces hang off it through veth pairs,
// each with its own hardware address, and answer as a camera (ONVIF and
// NetBIOS), a small computer (mDNS) or a silent device. DNS from the
// scanner is rejected at once, and no namespace has a route anywhere else,
// so no test traffic leaves them.
#include "intern/discovery/scan.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "intern/discovery/names.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::discovery {
namespace {

using namespace std::chrono_literals;
using palvenor::testing::EnterNetNS;
using palvenor::testing::NetNS;
using Bytes = std::vector<uint8_t>;

// Answers UDP datagrams on one port inside a namespace until it goes away.
class UDPResponder {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes&)>;

  // Starts the thread and returns only once its socket is bound or the setup has failed, so a test
  // can send as soon as ok() holds. With join_on_iface the socket also joins the discovery
  // multicast group on that interface.
  UDPResponder(std::string ns, uint16_t port, Handler handler, std::string join_on_iface = "")
      : thread_([this, ns = std::move(ns), port, handler = std::move(handler), iface = std::move(join_on_iface)] {
          Run(ns, port, handler, iface);
        }) {
    std::unique_lock lock(mu_);
    // The predicate also covers a thread that called Ready before this wait began; without it that
    // wake-up would be lost.
    cv_.wait(lock, [&] { return state_ != 0; });
  }
  ~UDPResponder() {
    // The loop in Run looks at stop_ after each poll of at most 50 ms, so the join is short. It
    // must finish before the members the thread uses are destroyed.
    stop_ = true;
    thread_.join();
  }
  // Reads state_ without the lock: it is written once, before the constructor returns.
  bool ok() const { return state_ == 1; }
  int served() const { return served_.load(); }

 private:
  void Ready(int state) {
    std::lock_guard lock(mu_);
    state_ = state;
    cv_.notify_all();
  }
  void Run(const std::string& ns, uint16_t port, const Handler& handler, const std::string& iface) {
    // Linux keeps the network namespace per thread, and a socket belongs to the namespace it was
    // opened in. The thread therefore enters ns before it calls socket.
    EnterNetNS in(ns);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    bool ok = in.ok() && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok && !iface.empty()) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(0xeffffffa);
      m.imr_ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
      ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    // Reported on failure as well, because the constructor waits for any state other than 0.
    Ready(ok ? 1 : 2);
    while (ok && !stop_) {
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop condition, where stop_ is seen.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Large enough for any UDP datagram, so nothing is cut off before the handler compares it.
      Bytes buf(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      // A handler that returns nothing leaves the request unanswered, which is how a test plays a
      // device that ignores it.
      if (auto reply = handler(buf)) {
        ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        ++served_;
      }
    }
    if (fd >= 0) ::close(fd);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // 0 while the thread is setting up, 1 once the socket is ready, 2 when the setup failed.
  int state_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  // Declared last so that it is initialized last: the thread starts at once and uses the mutex,
  // the condition variable and the flags above.
  std::thread thread_;
};

// Builds a NetBIOS node status response with one name. The 56 bytes before the name count are the
// 12-byte header, the 34-byte encoded name, and type, class, TTL and length (2 + 2 + 4 + 2); apart
// from the ID and the response flags they stay zero.
Bytes NodeStatusAnswer(const std::string& name) {
  Bytes b(56, 0);
  b[1] = 0x01;
  b[2] = 0x84;
  b.push_back(1);
  std::string padded = name;
  // Names fill a fixed field of 15 characters, padded with spaces; a longer one would be cut.
  // LOBBY-CAM gets six spaces.
  padded.resize(15, ' ');
  b.insert(b.end(), padded.begin(), padded.end());
  b.insert(b.end(), {0x00, 0x04, 0x00});
  return b;
}

// The query must be at least as long as the 12-byte DNS header. Labels are at most 63 bytes each,
// and the record data must stay below 256 bytes, since only the low byte of its length is filled
// in.
Bytes PTRAnswer(const Bytes& query, const std::vector<std::string>& labels) {
  // The answer repeats the question of the query (its bytes after the
  // header), then one PTR record pointing at it.
  Bytes b = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  b.insert(b.end(), query.begin() + 12, query.end());
  // 0xc00c is a compression pointer to offset 12, where the repeated question's name begins. Then
  // come type PTR (12), class IN (1) and a TTL of 120 s.
  b.insert(b.end(), {0xc0, 0x0c, 0, 0x0c, 0, 1, 0, 0, 0, 120});
  Bytes data;
  for (const auto& l : labels) {
    data.push_back(static_cast<uint8_t>(l.size()));
    data.insert(data.end(), l.begin(), l.end());
  }
  // The zero byte ends the name. Kitchen-Pi and local make 11 + 6 + 1 = 18 bytes of record data.
  data.push_back(0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::string ProbeMatch(const std::string& xaddr) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch>"
         "<d:Types>dn:NetworkVideoTransmitter</d:Types><d:XAddrs>" +
         xaddr + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// Builds a fresh network for each test. The devices start without responders, so a test that adds
// none sees hosts that resolve in ARP but offer no discovery service.
class LANScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PALVENOR_REQUIRE_ROOT();
    scanner_ = std::make_unique<NetNS>("scan");
    ASSERT_TRUE(scanner_->ok()) << scanner_->error();
    // With multicast snooping off the bridge floods multicast to all ports, so a probe reaches the
    // devices without any learned membership. Rejecting DNS makes lookups fail at once instead of
    // waiting out a resolver timeout.
    ASSERT_TRUE(scanner_->RunAll({
        {"ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
        {"ip", "addr", "add", "10.231.77.1/24", "dev", "br0"},
        {"ip", "link", "set", "br0", "up"},
        // The default route makes br0 the default interface; its gateway
        // does not exist, so nothing is forwarded anywhere.
        {"ip", "route", "add", "default", "via", "10.231.77.254", "dev", "br0"},
        {"nft", "add", "table", "inet", "t"},
        {"nft", "add", "chain", "inet", "t", "out", "{ type filter hook output priority 0 ; policy accept ; }"},
        {"nft", "add", "rule", "inet", "t", "out", "udp", "dport", "53", "reject"},
        {"nft", "add", "rule", "inet", "t", "out", "tcp", "dport", "53", "reject", "with", "tcp", "reset"},
    }));
    // The first two hardware addresses have prefixes with a registered vendor. The third starts
    // with 0a, which has the locally administered bit set, so no vendor can be found for it.
    struct Dev {
      const char* ip;
      const char* mac;
    } devs[] = {{"10.231.77.9/24", "00:00:0c:aa:bb:01"},
                {"10.231.77.10/24", "b8:27:eb:aa:bb:02"},
                {"10.231.77.200/24", "0a:00:00:aa:bb:03"}};
    for (int i = 0; i < 3; ++i) {
      auto d = std::make_unique<NetNS>("dev" + std::to_string(i));
      ASSERT_TRUE(d->ok()) << d->error();
      std::string port = "vd" + std::to_string(i);
      ASSERT_TRUE(palvenor::testing::VethBetween(*scanner_, port, *d, "eth0"));
      // Both ends of the pair must be up: the bridge side here, the device side after its address
      // is set below.
      ASSERT_TRUE(scanner_->RunAll({{"ip", "link", "set", port, "master", "br0"}, {"ip", "link", "set", port, "up"}}));
      ASSERT_TRUE(d->RunAll({{"ip", "link", "set", "eth0", "address", devs[i].mac},
                             {"ip", "addr", "add", devs[i].ip, "dev", "eth0"},
                             {"ip", "link", "set", "eth0", "up"}}));
      devices_.push_back(std::move(d));
    }
  }
  void TearDown() override {
    // The responders go first, because their threads still hold sockets inside the device
    // namespaces.
    responders_.clear();
    devices_.clear();
    scanner_.reset();
  }

  std::unique_ptr<NetNS> scanner_;
  std::vector<std::unique_ptr<NetNS>> devices_;
  std::vector<std::unique_ptr<UDPResponder>> responders_;
};

// Runs the scan on the detected default network and checks the full result. Each device proves one
// source of data: .9 the camera mark and the NetBIOS name, .10 the mDNS name, and .200 that a
// silent host is still listed.
TEST_F(LANScanTest, FindsTheDevicesWithVendorsCamerasAndNames) {
  std::atomic<bool> probe_ok{false};
  responders_.push_back(std::make_unique<UDPResponder>(
      devices_[0]->name(), 3702,
      [&](const Bytes& req) -> std::optional<Bytes> {
        std::string text(req.begin(), req.end());
        if (text.find("NetworkVideoTransmitter") == std::string::npos) return std::nullopt;
        probe_ok = true;
        std::string m = ProbeMatch("http://10.231.77.9:8899/onvif/device_service");
        return Bytes(m.begin(), m.end());
      },
      "eth0"));
  responders_.push_back(std::make_unique<UDPResponder>(devices_[0]->name(), 137, [](const Bytes& req) {
    // A node status request has 50 bytes: the 12-byte header, the 34-byte name, and type and
    // class.
    return req.size() == 50 ? std::optional<Bytes>(NodeStatusAnswer("LOBBY-CAM")) : std::nullopt;
  }));
  responders_.push_back(std::make_unique<UDPResponder>(devices_[1]->name(), 5353, [](const Bytes& req) {
    Bytes want = buildMDNSQuery("10.77.231.10.in-addr.arpa");
    return req == want ? std::optional<Bytes>(PTRAnswer(req, {"Kitchen-Pi", "local"})) : std::nullopt;
  }));
  for (const auto& r : responders_) ASSERT_TRUE(r->ok());

  // The threads that ScanLAN starts inherit the namespace of the thread that creates them, so
  // entering it here covers the probes too.
  EnterNetNS in(scanner_->name());
  ASSERT_TRUE(in.ok());
  auto start = std::chrono::steady_clock::now();
  auto got = ScanLAN("");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  // Staying under the deadline shows that both probes finished and the result is not a partial
  // one.
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(probe_ok);
  EXPECT_EQ(got->Subnet, "10.231.77.0/24");

  // The names were sent as LOBBY-CAM and Kitchen-Pi; the scan is expected to give them in lower
  // case.
  std::vector<DiscoveredDevice> want = {
      {"10.231.77.9", "00:00:0c:aa:bb:01", "Cisco Systems, Inc", "lobby-cam", true},
      {"10.231.77.10", "b8:27:eb:aa:bb:02", "Raspberry Pi Foundation", "kitchen-pi", false},
      {"10.231.77.200", "0a:00:00:aa:bb:03", "Unregistered Device", "", false},
  };
  // Neither this host's own address nor the incomplete neighbours that the
  // sweep left behind are listed; the order is numeric.
  EXPECT_EQ(got->Devices, want);
}

// A /25 covers .0 to .127. No responder runs here, so both devices found must lack the camera
// mark, and the first one's name must be empty.
TEST_F(LANScanTest, GivenSubnetAndSilentNetwork) {
  EnterNetNS in(scanner_->name());
  ASSERT_TRUE(in.ok());
  auto start = std::chrono::steady_clock::now();
  auto got = ScanLAN("10.231.77.0/25");  // the device at .200 is outside
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_LT(took, 12s);
  EXPECT_EQ(got->Subnet, "10.231.77.0/25");
  ASSERT_EQ(got->Devices.size(), 2u);
  EXPECT_EQ(got->Devices[0].IP, "10.231.77.9");
  EXPECT_EQ(got->Devices[1].IP, "10.231.77.10");
  EXPECT_FALSE(got->Devices[0].IsOnvif);
  EXPECT_EQ(got->Devices[0].Hostname, "");
}

// A new namespace has no default route, so there is no network to fall back on when the subnet is
// empty.
TEST(LANScanNoRoute, NeedsADefaultNetworkWhenNoneIsGiven) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("scan-noroute");
  ASSERT_TRUE(ns.ok()) << ns.error();
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  auto got = ScanLAN("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "could not determine local network");
}

// Asked one after the other, 30 devices at 1 s each would take 30 s; the 1500 ms bound must cut
// that short. The rule drops the packets because a closed port would answer with an ICMP error and
// end the wait early.
TEST(ResolveHostnamesBound, SilentDevicesEndAtTheBound) {
  PALVENOR_REQUIRE_ROOT();
  NetNS ns("names-silent");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Queries to NetBIOS and mDNS vanish, so each device costs the full
  // 500 ms twice.
  ASSERT_TRUE(ns.RunAll({{"nft", "add", "table", "inet", "t"},
                         {"nft", "add", "chain", "inet", "t", "in", "{ type filter hook input priority 0 ; }"},
                         {"nft", "add", "rule", "inet", "t", "in", "udp", "dport", "{ 137, 5353 }", "drop"}}));
  EnterNetNS in(ns.name());
  ASSERT_TRUE(in.ok());
  std::vector<std::string> addrs;
  for (int i = 1; i <= 30; ++i) addrs.push_back("127.3.0." + std::to_string(i));
  auto start = std::chrono::steady_clock::now();
  auto got = ResolveHostnames(addrs, 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.empty());
  // The lower limit shows that the lookups really waited and did not fail at once; the upper one
  // leaves a second of slack.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace palvenor::discovery
