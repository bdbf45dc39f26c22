// The mesh through an outage of the central service: a node stopped while
// its download hangs stops within the stop time-out and writes nothing
// afterwards; started again while the service is still down, it brings its
// tunnel up from the saved configuration, and takes the next download once
// the service answers again.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = 5s;  // the seeded sync interval (TestOptions)
// The agent's configuration download gives up after this long.
constexpr auto kDownloadTimeout = 15s;
// How long the agent's stop waits for a running pass.
constexpr auto kStopWait = 5s;
constexpr std::string_view kStopped = "Palvenor Agent stopped";

// Whether the node's saved configuration lists a peer with this key.
bool SavedPeer(const Node& node, const std::string& public_key) {
  auto doc = Json::parse(testutil::ReadFile(node.box->HostPath("/etc/palvenor/config.json")), nullptr, false);
  if (!doc.is_object() || !doc.contains("Wireguard") || !doc["Wireguard"].contains("Peers")) return false;
  const Json& peers = doc["Wireguard"]["Peers"];
  if (!peers.is_array()) return false;
  for (const auto& p : peers) {
    if (p.is_object() && p.value("PublicKey", "") == public_key) return true;
  }
  return false;
}

TEST(OutageTest, StopDuringHungDownloadAndRestartWhileTheCentralServiceIsDown) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("outage");
  if (!mesh) return;
  for (const char* name : {"alpha", "bravo"}) {
    auto node = mesh->AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
    ASSERT_TRUE(mesh->StartAgent(**node));
  }
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("bravo");
  // Two finished passes each: passes now come one interval apart, and alpha
  // has saved bravo as a peer.
  ASSERT_TRUE(Mesh::WaitFor(
      [&] { return Passes(a) >= 2 && Passes(b) >= 2 && SavedPeer(a, b.public_key); }, 60s))
      << AllLogs(*mesh);
  const std::string bravo_ip = TunnelIP(*mesh, b);
  ASSERT_FALSE(bravo_ip.empty());
  ASSERT_TRUE(Mesh::WaitFor([&] { return Pings(a, bravo_ip); }, 20s)) << AllLogs(*mesh);

  // The service hangs; alpha's next pass waits in its download.
  ASSERT_TRUE(mesh->PauseCentral());
  std::this_thread::sleep_for(kInterval + 2s);
  const std::string stdout_before = testutil::ReadFile(a.log_file);
  const auto stop_began = Clock::now();
  ExitCode code = mesh->StopAgent(a, SIGTERM, 40s);
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - stop_began).count();
  EXPECT_EQ(code, 0);
  EXPECT_LT(stop_seconds, std::chrono::duration<double>(kStopWait).count())
      << "the stop waited for the hung download" << mesh->LogTail(a);
  // Nothing after the last line of the stop.
  const std::string out = testutil::ReadFile(a.log_file).substr(stdout_before.size());
  const size_t stopped = out.rfind(kStopped);
  ASSERT_NE(stopped, std::string::npos) << out;
  const size_t line_end = out.find('\n', stopped);
  const std::string after = line_end == std::string::npos ? "" : out.substr(line_end + 1);
  EXPECT_EQ(TrimTail(after), "") << "the agent went on after it stopped";

  // Started again while the service is still down: the saved login and
  // peers bring the tunnel up within one pass (the download's time-out and
  // the pass).
  // A crash in the middle of a state write leaves its temporary file; the
  // next start removes it.
  const std::string stale = a.box->HostPath("/etc/palvenor/.tmp-config.json1234567");
  testutil::WriteFile(stale, "{\"partial\": ");
  const int passes_before = Passes(a);
  ASSERT_TRUE(mesh->StartAgent(a));
  const auto started = Clock::now();
  const bool back = Mesh::WaitFor([&] { return Pings(a, bravo_ip); }, kDownloadTimeout + 20s);
  const double back_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(back) << "alpha stayed off the mesh during the outage" << mesh->LogTail(a, 120);
  EXPECT_EQ(Passes(a), passes_before) << "a pass completed without the central service";
  EXPECT_FALSE(testutil::Exists(stale)) << "the stale temporary file is still there";

  // The service answers again: the next download is taken, and the mesh
  // stays up.
  ASSERT_TRUE(mesh->ResumeCentral());
  EXPECT_TRUE(Mesh::WaitFor([&] { return Passes(a) > passes_before; }, kDownloadTimeout + 2 * kInterval + 10s))
      << "no download after the service came back" << mesh->LogTail(a, 120);
  EXPECT_TRUE(Pings(a, bravo_ip) || Mesh::WaitFor([&] { return Pings(a, bravo_ip); }, 10s)) << mesh->LogTail(a);
  std::printf("outage scenario: stop during a hung download took %.1fs; after the restart alpha reached bravo in "
              "%.1fs\n",
              stop_seconds, back_seconds);
}

}  // namespace
}  // namespace palvenor::e2e
