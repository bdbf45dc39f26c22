// The harness itself: the underlay it builds, the isolation of each node,
// its clean-up on every exit path and its refusal to reuse an earlier run's
// names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "intern/hostnet/testing/netns.h"
#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A TCP connect from inside a namespace.
bool Connects(const std::string& netns, const char* ip, uint16_t port) {
  testing::EnterNetNS inside(netns);
  if (!inside.ok()) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A host that runs an agent itself has /etc/palvenor and /etc/system.guid:
// no node may see them. The host's files are stood in for by an overlay on
// /etc in a mount namespace of this test's thread only.
TEST(HarnessTest, NodesHaveTheirOwnEmptyEtcPalvenorAndMachineId) {
  PALVENOR_REQUIRE_ROOT();
  testutil::TempDir tmp;
  const std::string upper = tmp.path() + "/upper", work = tmp.path() + "/work";
  ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((upper + "/palvenor").c_str(), 0755), 0);
  testutil::WriteFile(upper + "/palvenor/host-only.json", "{}");
  testutil::WriteFile(upper + "/system.guid", "host-machine-id\n");
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0);
    ASSERT_TRUE(testutil::Exists("/etc/palvenor/host-only.json"));
    auto mesh = StartMesh("hetc");
    if (!mesh) return;
    auto alpha = mesh->AddNode("alpha");
    auto bravo = mesh->AddNode("bravo");
    ASSERT_TRUE(alpha && bravo) << (alpha ? bravo.error().text() : alpha.error().text());
    std::set<std::string> ids;
    for (Node* n : {*alpha, *bravo}) {
      SCOPED_TRACE(n->name);
      auto ls = n->box->Run({"ls", "-A", "/etc/palvenor"});
      ASSERT_TRUE(ls && ls->ok());
      EXPECT_EQ(TrimTail(ls->out), "config.json");  // the seeded one only
      auto id = n->box->Run({"cat", "/etc/system.guid"});
      ASSERT_TRUE(id && id->ok());
      EXPECT_NE(TrimTail(id->out), "host-machine-id");
      EXPECT_EQ(TrimTail(id->out).size(), 36u) << id->out;
      ids.insert(TrimTail(id->out));
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(mesh->Stop());
    ::umount2("/etc", MNT_DETACH);
  });
  t.join();
  // The host's files are untouched.
  EXPECT_EQ(testutil::ReadFile(upper + "/system.guid"), "host-machine-id\n");
  EXPECT_TRUE(testutil::Exists(upper + "/palvenor/host-only.json"));
}

TEST(HarnessTest, BuildsIsolatedNodesOnTheUnderlayAndRemovesEverything) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("hbuild");
  if (!mesh) return;
  auto alpha = mesh->AddNode("alpha");
  auto bravo = mesh->AddNode("bravo");
  ASSERT_TRUE(alpha && bravo) << (alpha ? bravo.error().text() : alpha.error().text());
  Box& a = *(*alpha)->box;
  Box& b = *(*bravo)->box;

  // Own host name, own /etc/fstab without a root line, own files.
  auto host = a.Run({"hostname"});
  ASSERT_TRUE(host && host->ok());
  EXPECT_EQ(TrimTail(host->out), "alpha");
  auto fstab = a.Run({"cat", "/etc/fstab"});
  ASSERT_TRUE(fstab && fstab->ok());
  EXPECT_EQ(fstab->out.find("UUID"), std::string::npos) << fstab->out;
  EXPECT_NE(testutil::ReadFile(a.HostPath("/etc/palvenor/config.json")),
            testutil::ReadFile(b.HostPath("/etc/palvenor/config.json")));
  ASSERT_TRUE(a.RunOk({"touch", "/tmp/only-alpha", "/run/wireguard/only-alpha", "/var/log/only-alpha"}));
  for (const char* p : {"/tmp/only-alpha", "/run/wireguard/only-alpha", "/var/log/only-alpha"}) {
    EXPECT_TRUE(testutil::Exists(a.HostPath(p))) << p;
    EXPECT_FALSE(testutil::Exists(b.HostPath(p))) << p;
    EXPECT_FALSE(testutil::Exists(p)) << p << " leaked to the host";
  }

  // The underlay: nodes reach each other, the central service and the
  // internet-check listeners; the hub interface carries the hub's key.
  EXPECT_TRUE(a.RunOk({"ping", "-c", "1", "-W", "2", b.address()}));
  EXPECT_TRUE(Connects(a.netns(), "1.1.1.1", 443));
  EXPECT_TRUE(Connects(b.netns(), "8.8.8.8", 53));
  auto nodes = mesh->Control("GET", "/sim/nodes");
  ASSERT_TRUE(nodes) << nodes.error().text();
  EXPECT_TRUE(nodes->is_array());
  WgView hub = mesh->HubView();
  EXPECT_TRUE(hub.up);
  EXPECT_EQ(hub.public_key, mesh->hub_public_key());
  EXPECT_NE(hub.Peer((*alpha)->public_key), nullptr);
  // No way out to the host's network from any box.
  auto out = mesh->central().Run({"ip", "route", "get", "192.0.2.1"});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ok()) << out->out;
  auto via = a.Run({"ip", "route", "get", "192.0.2.1"});
  ASSERT_TRUE(via && via->ok());
  EXPECT_NE(via->out.find("via 198.51.100.1"), std::string::npos) << via->out;

  std::vector<pid_t> holders = {mesh->central().holder(), a.holder(), b.holder()};
  ASSERT_TRUE(mesh->Stop());
  EXPECT_TRUE(LeftoverNamespaces("hbuild").empty());
  for (pid_t p : holders) EXPECT_FALSE(Alive(p));
  EXPECT_TRUE(mesh->Stop());  // a second stop is harmless
}

TEST(HarnessTest, LeavingTheScopeStopsAgentsAndRemovesNamespaces) {
  PALVENOR_REQUIRE_ROOT();
  pid_t agent = -1;
  std::string work;
  {
    auto mesh = StartMesh("hscope");
    if (!mesh) return;
    auto alpha = mesh->AddNode("alpha");
    ASSERT_TRUE(alpha) << alpha.error().text();
    ASSERT_TRUE(mesh->StartAgent(**alpha));
    agent = (*alpha)->agent;
    work = mesh->work_dir();
    EXPECT_TRUE(Alive(agent));
  }
  EXPECT_FALSE(Alive(agent));
  EXPECT_TRUE(LeftoverNamespaces("hscope").empty());
  EXPECT_FALSE(testutil::Exists(work));
}

TEST(HarnessTest, RefusesWhileNamesOfAnEarlierRunRemainAndSaysHowToClean) {
  PALVENOR_REQUIRE_ROOT();
  // What a killed run leaves behind: a namespace with a process in it.
  testing::NetNS stray("unused");  // unrelated names are ignored
  ASSERT_TRUE(stray.ok());
  system::ProcessRunner runner;
  ASSERT_TRUE(runner.Run({.argv = {"ip", "netns", "add", "pve-hleft-central"}}).value().ok());
  auto again = Mesh::Start(TestOptions("hleft"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("pve-hleft-central"), std::string::npos) << again.error().text();
  EXPECT_NE(again.error().text().find("ip netns del $ns"), std::string::npos) << again.error().text();
  EXPECT_EQ(LeftoverNamespaces("hleft"), std::vector<std::string>{"pve-hleft-central"});

  ASSERT_TRUE(RemoveNamespaces(LeftoverNamespaces("hleft")));
  auto mesh = StartMesh("hleft");
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(mesh->Stop());
  EXPECT_TRUE(LeftoverNamespaces("hleft").empty());
}

TEST(HarnessTest, FailedStartLeavesNothingBehind) {
  PALVENOR_REQUIRE_ROOT();
  HarnessOptions options = TestOptions("hfail");
  options.central_sim_exe = "/nonexistent/palvenor-central-sim";
  auto mesh = Mesh::Start(options);
  ASSERT_FALSE(mesh);
  EXPECT_NE(mesh.error().text().find("central service did not start"), std::string::npos) << mesh.error().text();
  EXPECT_TRUE(LeftoverNamespaces("hfail").empty());
}

}  // namespace
}  // namespace palvenor::e2e
