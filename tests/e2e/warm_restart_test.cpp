// A crashed agent started again while its wireguard-go still runs (it
// outlives a SIGKILL of the agent): the device it finds listens on the
// previous run's internal port, behind a proxy that died with that run. The
// restarted agent must not tell the central service that port as its LAN
// endpoint (peers sending there are dropped by the node's own firewall), and
// its peers' pings through the tunnel lose at most one second.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kPingInterval = 0.1;  // seconds between the peer's pings

// Spawn takes a path, not a name to look up.
std::string PingPath() { return testutil::Exists("/usr/bin/ping") ? "/usr/bin/ping" : "/bin/ping"; }

// The LocalEndpoint of every configuration download the node made.
std::vector<std::string> ReportedLocalEndpoints(const Mesh& mesh, const Node& node) {
  std::vector<std::string> out;
  auto requests = mesh.Control("GET", "/sim/requests");
  if (!requests) return out;
  for (const auto& r : *requests) {
    if (!r.value("Path", "").starts_with("/api/client/get/config/") || r.value("GUID", "") != node.guid) continue;
    const Json& body = r["Body"];
    out.push_back(body.is_object() && body.contains("LocalEndpoint") && body["LocalEndpoint"].is_string()
                      ? body["LocalEndpoint"].get<std::string>()
                      : std::string("(none)"));
  }
  return out;
}

TEST(WarmRestartTest, KilledAgentStartedOverItsRunningTunnelKeepsPeersReachable) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("warm");
  if (!mesh) return;
  for (const char* name : {"alpha", "bravo"}) {
    auto node = mesh->AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
    ASSERT_TRUE(mesh->StartAgent(**node));
  }
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("bravo");
  ASSERT_TRUE(Mesh::WaitFor([&] { return Passes(a) >= 2 && Passes(b) >= 2; }, 60s)) << AllLogs(*mesh);
  const std::string alpha_ip = TunnelIP(*mesh, a);
  ASSERT_FALSE(alpha_ip.empty());
  ASSERT_TRUE(Mesh::WaitFor([&] { return Pings(b, alpha_ip); }, 30s)) << AllLogs(*mesh);

  // The port wireguard-go listens on behind alpha's proxy.
  auto port = a.box->Run({"wg", "show", "pwg0", "listen-port"});
  ASSERT_TRUE(port && port->ok());
  const std::string internal_port = TrimTail(port->out);
  ASSERT_FALSE(internal_port.empty());
  ASSERT_TRUE(mesh->Control("POST", "/sim/requests/clear"));

  // bravo pings alpha every 0.1 s through the kill and the restart.
  const std::string ping_log = mesh->work_dir() + "/warm-ping.log";
  constexpr int kPingSeconds = 25;
  auto ping = b.box->Spawn({PingPath(), "-n", "-q", "-i", "0.1", "-W", "1", "-w", std::to_string(kPingSeconds), alpha_ip},
                           ping_log);
  ASSERT_TRUE(ping) << ping.error().text();
  std::this_thread::sleep_for(2s);

  ASSERT_EQ(mesh->StopAgent(a, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(mesh->Inspect(a).exists) << "wireguard-go ended with the agent";
  ASSERT_TRUE(mesh->StartAgent(a));
  const auto restarted = Clock::now();

  int status = 0;
  ASSERT_EQ(::waitpid(*ping, &status, 0), *ping);
  const std::string summary = testutil::ReadFile(ping_log);
  ASSERT_TRUE(WIFEXITED(status)) << status << summary;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) << summary;
  const int sent = std::stoi(m[1]), received = std::stoi(m[2]);
  const double lost_seconds = (sent - received) * kPingInterval;
  std::printf("warm restart: %d of %d pings lost (%.1fs); restart %.1fs before the end\n", sent - received, sent,
              lost_seconds, std::chrono::duration<double>(Clock::now() - restarted).count());
  EXPECT_LE(lost_seconds, 1.0 + 1e-9) << summary << mesh->LogTail(a, 120);

  // Every download of the new run: never the old internal port.
  ASSERT_TRUE(Mesh::WaitFor([&] { return !ReportedLocalEndpoints(*mesh, a).empty(); }, 10s)) << mesh->LogTail(a);
  for (const std::string& ep : ReportedLocalEndpoints(*mesh, a)) {
    EXPECT_FALSE(ep.ends_with(":" + internal_port)) << "reported the internal WireGuard port: " << ep
                                                    << mesh->LogTail(a, 120);
  }
  EXPECT_TRUE(Pings(b, alpha_ip)) << mesh->LogTail(a);
}

}  // namespace
}  // namespace palvenor::e2e
