// Self port checks, virtual-device reachability and the configuration
// server checks.
#include <gtest/gtest.h>

#include <atomic>

#include "intern/central/host.h"
#include "intern/central/self_ports.h"
#include "intern/central/server_checks.h"
#include "intern/central/test_support.h"
#include "intern/central/vdev_reach.h"
#include "tools/central-sim/sim_testing.h"

namespace palvenor::central {
namespace {

using testing::Captured;

std::vector<hostnet::Listener> g_listeners;
bool g_fail = false;
Result<std::vector<hostnet::Listener>> FakeListeners() {
  if (g_fail) return Fail("open /proc/net/tcp: permission denied");
  return g_listeners;
}
bool FakeLocal(std::string_view ip) { return ip == "10.77.0.5"; }

hostnet::Listener L(const char* ip, uint16_t port) {
  hostnet::Listener l;
  if (*ip != 0) l.IP = *IPAddr::Parse(ip);
  l.Port = port;
  return l;
}

class SelfPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fail = false;
    log_.Start();
  }
  void TearDown() override { logging::SetSink(nullptr); }
  Captured log_;
  SelfPorts ports_{{&FakeListeners, &FakeLocal}};
  std::string advertisedSelfPorts(std::string_view ip, const std::vector<int>& candidates) {
    return ports_.advertisedSelfPorts(ip, candidates);
  }
};

TEST_F(SelfPortsTest, WildcardAndTunnelListenersCount) {
  g_listeners = {L("0.0.0.0", 22), L("127.0.0.1", 80), L("10.77.0.5", 554), L("192.168.1.20", 443)};
  EXPECT_EQ(advertisedSelfPorts("10.77.0.5", {22, 80, 443, 554}), "22,554");
  EXPECT_EQ(log_.Count("Self ports at 10.77.0.5: \"22,554\" (was \"\")"), 1);
  // The same set again writes no line.
  EXPECT_EQ(advertisedSelfPorts("10.77.0.5", {22, 80, 443, 554}), "22,554");
  EXPECT_EQ(log_.Count("Self ports at"), 1);
  // Before the tunnel address is on the host, and on a failed look-up, the
  // cached text is kept.
  EXPECT_EQ(advertisedSelfPorts("10.77.0.6", {22}), "22,554");
  EXPECT_EQ(advertisedSelfPorts("", {22}), "22,554");
  g_fail = true;
  EXPECT_EQ(advertisedSelfPorts("10.77.0.5", {22}), "22,554");
  EXPECT_TRUE(log_.Has("Self ports: open /proc/net/tcp: permission denied, keeping \"22,554\""));
  // Nothing served any more: empty, logged once.
  g_fail = false;
  g_listeners = {L("127.0.0.1", 22)};
  EXPECT_EQ(advertisedSelfPorts("10.77.0.5", {22}), "");
  EXPECT_EQ(log_.Count("(was \"22,554\")"), 1);
}

TEST(SelfPortsStart, EmptyBeforeTheTunnelAddressExists) {
  SelfPorts ports({&FakeListeners, &FakeLocal});
  g_listeners = {L("0.0.0.0", 22)};
  EXPECT_EQ(ports.advertisedSelfPorts("10.99.0.1", {22}), "");
}

TEST(VDevReach, SilentSetFromParallelPings) {
  std::atomic<int> calls{0};
  Host h;
  h.ping = [&](const std::string& ip) {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ip == "192.168.1.41";
  };
  h = WithHostDefaults(std::move(h));
  std::vector<stores::VirtualDevice> devs;
  for (int i = 40; i < 50; ++i) {
    devs.push_back({.SecureIP = fmt::format("10.77.0.{}", i), .Name = "d", .TargetIP = fmt::format("192.168.1.{}", i)});
  }
  auto start = std::chrono::steady_clock::now();
  auto silent = silentVDevs(devs, h);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls.load(), 10);
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the pings run in parallel";
  EXPECT_EQ(silent.size(), 9u);
  EXPECT_FALSE(silent.contains("10.77.0.41"));
  EXPECT_FALSE(vdevIsSilent("10.77.0.40")) << "nothing silent before the first download";
  setVDevSilentAll(silent);
  EXPECT_TRUE(vdevIsSilent("10.77.0.40"));
  setVDevSilent("10.77.0.40", false);
  EXPECT_FALSE(vdevIsSilent("10.77.0.40"));
  setVDevSilent("10.77.0.99", true);
  EXPECT_TRUE(vdevIsSilent("10.77.0.99"));
  setVDevSilentAll(silentVDevs({}, h));
  EXPECT_FALSE(vdevIsSilent("10.77.0.99"));
}

class ServerChecks : public centralsim::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    log_.Start();
  }
  void TearDown() override { logging::SetSink(nullptr); }
  Captured log_;
};

TEST_F(ServerChecks, CandidateTable) {
  std::string base = server_->BaseURL();
  std::string upper = "HTTP" + base.substr(4);
  EXPECT_TRUE(validateConfigServer(base, "g1"));
  EXPECT_TRUE(validateConfigServer(upper, "g1"));
  EXPECT_TRUE(validateConfigServer(base + "/", "g1")) << "two slashes before api";
  auto pings = server_->central().Requests("/api/ping");
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[0].body, nlohmann::json({{"type", "client"}, {"guid", "g1"}}));

  struct Case {
    std::string candidate;
    std::string want;
  } cases[] = {
      {"ftp://example.com", "ConfigServer must use http or https scheme, got: ftp"},
      {"example.com", "ConfigServer must use http or https scheme, got: "},
      {"http://127.0.0.1:1", "failed to reach ConfigServer at http://127.0.0.1:1/api/ping: "},
      {"http://user:secret@127.0.0.1:1", "failed to reach ConfigServer at http://127.0.0.1:1/api/ping: "},
  };
  for (const auto& c : cases) {
    auto st = validateConfigServer(c.candidate, "g1");
    ASSERT_FALSE(st) << c.candidate;
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    EXPECT_EQ(st.error().text().find("secret"), std::string::npos);
  }
  struct Answer {
    std::string body;
    int status;
    const char* want;
  } answers[] = {
      {R"({"status":"ok","service":"other-config"})", 200, "invalid service identifier: other-config"},
      {R"({"status":true,"service":"palvenor-config"})", 200, "invalid ping response status: true"},
      {R"({"service":"palvenor-config"})", 200, "invalid ping response status: <nil>"},
      {R"({"status":"ok"})", 200, "invalid service identifier: <nil>"},
      {R"([1])", 200, "failed to decode ping response: "},
      {R"({"status":)" + std::string(150'000, '[') + std::string(150'000, ']') + "}", 200,
       "failed to decode ping response: JSON nested deeper than 64 levels"},
      {R"({})", 503, "ConfigServer returned status 503"},
  };
  for (const auto& a : answers) {
    server_->central().ClearOverrides();
    server_->central().AddOverride({.path = "/api/ping", .status = a.status, .body = std::string(a.body)});
    auto st = validateConfigServer(base, "g1");
    ASSERT_FALSE(st) << a.body;
    EXPECT_TRUE(st.error().text().starts_with(a.want)) << st.error().text();
  }
}

TEST_F(ServerChecks, TerminateAcceptedOutcomes) {
  sendTerminateAccepted(server_->BaseURL(), "bob@example.com", "", "g1");
  EXPECT_TRUE(log_.Has("terminate-accepted: missing required fields, skipping"));
  EXPECT_TRUE(server_->central().Requests("/api/client/terminate-accepted").empty());
  sendTerminateAccepted(server_->BaseURL(), "bob@example.com", "wrong-token", "g1");
  ASSERT_EQ(server_->central().Requests("/api/client/terminate-accepted").size(), 1u);
  EXPECT_TRUE(log_.Has("terminate-accepted: server error: "));
  EXPECT_FALSE(log_.Has("wrong-token"));
  server_->central().AddOverride({.path = "/api/client/terminate-accepted", .status = 500});
  sendTerminateAccepted(server_->BaseURL(), "", "t", "g1");
  EXPECT_TRUE(log_.Has("terminate-accepted: server returned status 500"));
}

TEST(RedactURL, StripsUserInformation) {
  EXPECT_EQ(RedactURL("https://u:p@host:8/x?y"), "https://host:8/x?y");
  EXPECT_EQ(RedactURL("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(RedactURL("host"), "host");
}

}  // namespace
}  // namespace palvenor::central
