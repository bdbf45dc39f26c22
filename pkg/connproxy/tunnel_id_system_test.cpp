// The identity responder and check through a real wireguard-go tunnel
// between two network namespaces (made inside a throw-away namespace): the
// check passes through the tunnel, a wrong identity is reported, and a ping
// to the responder that did not come through the tunnel gets no answer.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"
#include "pkg/connproxy/tunnel_id.h"

namespace palvenor::connproxy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGuidA = "aaaa0000-1111-4222-8333-444455556666";
constexpr std::string_view kGuidB = "bbbb0000-1111-4222-8333-444455556666";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void Sh(std::vector<std::string> argv, std::string input = "") {
  auto r = system::GetRunner().RunChecked(system::Command{.argv = argv, .input = input});
  ASSERT_TRUE(r) << system::CommandText(argv) << ": " << (r ? "" : r.error().text());
}

std::string Out(std::vector<std::string> argv) {
  auto r = system::GetRunner().RunChecked(system::Command{.argv = argv});
  EXPECT_TRUE(r) << system::CommandText(argv);
  return r ? Trim(r->out) : "";
}

// Runs fn on a task inside the named network namespace.
template <typename F>
auto InNetns(const std::string& name, F fn) {
  decltype(fn()) result;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << name;
      return;
    }
    ::close(fd);
    result = fn();
  });
  t.join();
  return result;
}

TEST(TunnelIDSystemTest, CheckThroughWireguardGoTunnel) {
  PALVENOR_REQUIRE_ROOT();
  if (::access("/usr/bin/wireguard-go", X_OK) != 0) GTEST_SKIP() << "wireguard-go is not installed";
  testns::RunIsolated([] {
    // Node A here, node B in namespace "b"; a veth pair carries the outer
    // datagrams, each node runs wireguard-go.
    Sh({"ip", "netns", "add", "b"});
    Sh({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    Sh({"ip", "link", "set", "vb", "netns", "b"});
    Sh({"ip", "addr", "add", "10.99.0.1/24", "dev", "va"});
    Sh({"ip", "link", "set", "va", "up"});
    Sh({"ip", "netns", "exec", "b", "ip", "addr", "add", "10.99.0.2/24", "dev", "vb"});
    Sh({"ip", "netns", "exec", "b", "ip", "link", "set", "vb", "up"});
    Sh({"ip", "netns", "exec", "b", "ip", "link", "set", "lo", "up"});
    std::string ka = Out({"wg", "genkey"}), kb = Out({"wg", "genkey"});
    auto pub = [](const std::string& k) {
      auto r = system::GetRunner().RunChecked(system::Command{.argv = {"wg", "pubkey"}, .input = k + "\n"});
      return r ? Trim(r->out) : std::string();
    };
    std::string pa = pub(ka), pb = pub(kb);
    testutil::WriteFile("/tmp/ka", ka + "\n");
    testutil::WriteFile("/tmp/kb", kb + "\n");
    Sh({"wireguard-go", "wga"});
    Sh({"ip", "netns", "exec", "b", "wireguard-go", "wgb"});
    Sh({"wg", "set", "wga", "listen-port", "51001", "private-key", "/tmp/ka", "peer", pb, "endpoint",
         "10.99.0.2:51002", "allowed-ips", "10.77.0.2/32"});
    Sh({"ip", "netns", "exec", "b", "wg", "set", "wgb", "listen-port", "51002", "private-key", "/tmp/kb", "peer",
         pa, "endpoint", "10.99.0.1:51001", "allowed-ips", "10.77.0.1/32"});
    Sh({"ip", "addr", "add", "10.77.0.1/24", "dev", "wga"});
    Sh({"ip", "link", "set", "wga", "up"});
    Sh({"ip", "netns", "exec", "b", "ip", "addr", "add", "10.77.0.2/24", "dev", "wgb"});
    Sh({"ip", "netns", "exec", "b", "ip", "link", "set", "wgb", "up"});

    auto results = std::make_shared<ProbeResultQueue>(32);
    TunnelIDServer server(TunnelIDOptions{.port = kTunnelIDPort, .guid = std::string(kGuidA), .tunnel_if = "wga",
                                          .results = results, .log = {}});
    ASSERT_TRUE(server.Start());

    // Through the tunnel: passes (the first attempt may wait for the
    // handshake), and the okay reaches A's results.
    auto ok = InNetns("b", [] { return TunnelIDCheck("10.77.0.1", kTunnelIDPort, kGuidB, kGuidA, 5s); });
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_GT(*ok, Duration(0));
    auto r = results->PopFor(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->guid, kGuidB);
    EXPECT_EQ(r->endpoint.substr(0, 10), "10.77.0.2:");

    // A peer expecting another machine is told so.
    auto bad = InNetns("b", [] { return TunnelIDCheck("10.77.0.1", kTunnelIDPort, kGuidB, kGuidB, 3s); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), fmt::format("GUID mismatch: got {}, want {}", kGuidA, kGuidB));

    // The same port reached over the outer network: no answer at all.
    auto outside = InNetns("b", [] { return TunnelIDCheck("10.99.0.1", kTunnelIDPort, kGuidB, kGuidA, 1s); });
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "no pong within 1s");
    server.Stop();
    server.Wait();
  });
}

}  // namespace
}  // namespace palvenor::connproxy
