// One agent's life in its box: stopped by SIGTERM, refused as a second
// daemon, and `run exit`.
#include <signal.h>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

// Every box mounts a tmpfs of its own on /tmp, so this one path names a different socket in each
// node and never one of the host's.
constexpr const char* kSocket = "/tmp/palvenor-agent.sock";

// Looks from the host through the box's /proc root, so nothing has to be started in the node. It
// shows that the socket file is there, not that the agent answers on it.
bool Serves(const Node& n) { return testutil::Exists(n.box->HostPath(kSocket)); }

TEST(AgentTest, SigtermEndsWithStatusZeroAndRemovesTheSocket) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("sigterm");
  if (!mesh) return;
  auto alpha = mesh->AddNode("alpha");
  ASSERT_TRUE(alpha) << alpha.error().text();
  Node& a = **alpha;
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(Mesh::WaitFor([&] { return Serves(a) && mesh->Inspect(a).up; }, 30s)) << mesh->LogTail(a);

  // StopAgent reports 128 plus the signal number for a process that a signal killed, so an agent
  // without a SIGTERM handler would give 143 here. Zero means that it ended by its own exit.
  EXPECT_EQ(mesh->StopAgent(a, SIGTERM), 0) << mesh->LogTail(a);
  EXPECT_FALSE(Serves(a));
  EXPECT_FALSE(mesh->Inspect(a).exists) << "pwg0 outlived the agent";
}

TEST(AgentTest, SecondAgentInTheSameNodeExitsOne) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("second");
  if (!mesh) return;
  auto alpha = mesh->AddNode("alpha");
  ASSERT_TRUE(alpha) << alpha.error().text();
  Node& a = **alpha;
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(Mesh::WaitFor([&] { return Serves(a); }, 20s)) << mesh->LogTail(a);

  // Runs in the first agent's box, hence with the same ports and the same /tmp. In another node
  // the port would be free.
  auto second = mesh->RunPalvenor(a, {"run"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->exit_code, 1) << second->combined();
  EXPECT_NE(second->combined().find(
                "another Palvenor agent is already running (port 51820 in use) - stop it with 'palvenor agent stop'"),
            std::string::npos)
      << second->combined();
  // The refused start must leave the first agent alone: its process lives on, and the second one's
  // exit has not taken the socket file away.
  EXPECT_TRUE(mesh->AgentRunning(a));
  EXPECT_TRUE(Serves(a));
}

// A local account without the right to change the agent (uid 65534, in
// no change group): `tunnels stop` is refused at once, exits 1 with the
// refusal once on standard error, and the tunnel keeps running.
TEST(AgentTest, RefusedTunnelStopExitsOneAndTheTunnelRuns) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("refused");
  if (!mesh) return;
  auto alpha = mesh->AddNode("alpha");
  ASSERT_TRUE(alpha) << alpha.error().text();
  Node& a = **alpha;
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        auto s = mesh->RunPalvenor(a, {"tunnels", "status"});
        return s && s->out == "Tunnel: Running\n";
      },
      30s))
      << mesh->LogTail(a);

  const auto started = std::chrono::steady_clock::now();
  // The command goes to the box directly, because setpriv has to give up the user, group and
  // supplementary groups before it starts the program.
  auto refused = a.box->Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PALVENOR_EXE, "tunnels",
                             "stop"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->exit_code, 1) << refused->combined();
  EXPECT_EQ(refused->out, "Stopping tunnel...\n");
  EXPECT_NE(refused->err.find("Error: permission denied"), std::string::npos) << refused->err;
  EXPECT_EQ(refused->err.find("Tunnel: "), std::string::npos) << refused->err;
  EXPECT_LT(took, 5s) << "waited for a state change that was refused";

  auto status = mesh->RunPalvenor(a, {"tunnels", "status"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->out, "Tunnel: Running\n") << status->err;
  EXPECT_TRUE(mesh->Inspect(a).up);
}

TEST(AgentTest, RunExitEndsAfterTheFirstPass) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("runexit");
  if (!mesh) return;
  auto alpha = mesh->AddNode("alpha");
  ASSERT_TRUE(alpha) << alpha.error().text();
  Node& a = **alpha;
  ASSERT_TRUE(mesh->StartAgent(a, {"run", "exit"}));
  // No signal is sent, so the agent has to end by itself. After 60 s WaitPid kills it and returns
  // no code, which differs from 0 as well.
  EXPECT_EQ(mesh->WaitAgent(a, 60s), 0) << mesh->LogTail(a);
  EXPECT_FALSE(Serves(a));
  // The tunnel stays: up, with its address and the hub as peer.
  WgView v = mesh->Inspect(a);
  EXPECT_TRUE(v.up) << mesh->LogTail(a);
  EXPECT_FALSE(v.addresses.empty());
  EXPECT_NE(v.Peer(mesh->hub_public_key()), nullptr);
  EXPECT_NE(testutil::ReadFile(a.log_file).find("Agent exited - WireGuard tunnel remains active"), std::string::npos);
}

}  // namespace
}  // namespace palvenor::e2e
