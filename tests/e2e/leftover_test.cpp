// What a stopped or killed agent leaves on its host: after SIGTERM nothing
// of the agent's (firewall tables, gateway routes, the "proto 78" IPv6
// blocks, pwg0); after SIGKILL the tables and blocks stay, and the next start
// removes them even when its passes go no further than the login check.
//
// alpha routes 10.20.0.0/16 and the name v6dest.test (in the box's
// /etc/hosts with an IPv4 and an IPv6 address) through bravo.
#include <signal.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_testing.h"

namespace palvenor::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kV6Prefix = "2001:db8:77::/48";

std::string Out(const Node& n, const std::vector<std::string>& argv) {
  auto r = n.box->Run(argv);
  return r ? r->out : std::string("cannot run: ") + r.error().text();
}

struct HostView {
  std::string tables;      // nft list tables
  std::string routes;      // ip route show (all of table main)
  std::string v6_blocks;   // ip -6 route show proto 78
  bool HasTables() const { return tables.find("palvenor_") != std::string::npos; }
  bool HasGatewayRoutes() const {
    return routes.find("10.20.0.0/16") != std::string::npos || routes.find("10.20.5.5") != std::string::npos;
  }
  bool HasV6Blocks() const { return !v6_blocks.empty(); }
  bool Full() const {
    return tables.find("palvenor_filter") != std::string::npos && tables.find("palvenor_nat") != std::string::npos &&
           tables.find("palvenor_forward") != std::string::npos && HasGatewayRoutes() &&
           v6_blocks.find(kV6Prefix) != std::string::npos;
  }
  bool Empty() const { return !HasTables() && !HasGatewayRoutes() && !HasV6Blocks(); }
  std::string Text() const {
    return "nft list tables:\n" + tables + "ip route:\n" + routes + "ip -6 route show proto 78:\n" + v6_blocks;
  }
};

HostView View(const Node& n) {
  return {Out(n, {"nft", "list", "tables"}), Out(n, {"ip", "route", "show"}),
          Out(n, {"ip", "-6", "route", "show", "proto", "78"})};
}

// The agent's log lines about routes, for a failing test's output.
std::string RouteLines(const Node& n) {
  const std::string log = testutil::ReadFile(n.box->HostPath("/var/log/palvenor/palvenor.log"));
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("route") != std::string::npos || line.find("IPv6") != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

// Edits the node's config.json while its agent is not running.
void EditConfig(const Node& n, const std::function<void(Json&)>& edit) {
  const std::string path = n.box->HostPath("/etc/palvenor/config.json");
  Json doc = Json::parse(testutil::ReadFile(path));
  edit(doc);
  testutil::WriteFile(path, doc.dump());
}

TEST(LeftoverTest, SigtermLeavesNothingAndAStartAfterSigkillCleansUp) {
  PALVENOR_REQUIRE_ROOT();
  auto mesh = StartMesh("leftover");
  if (!mesh) return;
  for (const char* name : {"alpha", "bravo"}) {
    auto node = mesh->AddNode(name);
    ASSERT_TRUE(node) << node.error().text();
  }
  Node& a = *mesh->node("alpha");
  Node& b = *mesh->node("bravo");
  testutil::WriteFile(a.box->HostPath("/etc/hosts"),
                      "127.0.0.1 localhost\n10.20.5.5 v6dest.test\n2001:db8:77::5 v6dest.test\n");
  EditConfig(a, [](Json& c) {
    c["Routes"] = {{"enabled", true},
                   {"gateway", ""},
                   {"routes",
                    {{{"dest", "10.20.0.0/16"}, {"gateway", "bravo"}, {"resolved_ips", {"10.20.0.0/16"}},
                      {"enabled", true}},
                     {{"dest", "v6dest.test"}, {"gateway", "bravo"}, {"resolved_ips", {"10.20.5.5"}},
                      {"enabled", true}}}}};
  });
  // bravo first, until one pass of it is complete: alpha's first download
  // then lists it, and the routes through it are not dropped as orphaned.
  ASSERT_TRUE(mesh->StartAgent(b));
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        return testutil::ReadFile(b.box->HostPath("/var/log/palvenor/palvenor.log")).find("sync - complete - ") !=
               std::string::npos;
      },
      60s))
      << mesh->LogTail(b);
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(Mesh::WaitFor([&] { return View(a).Full(); }, 90s)) << View(a).Text() << RouteLines(a);

  // SIGTERM: the shutdown removes all of it.
  EXPECT_EQ(mesh->StopAgent(a, SIGTERM), 0) << mesh->LogTail(a);
  HostView after_term = View(a);
  EXPECT_TRUE(after_term.Empty()) << after_term.Text();
  EXPECT_FALSE(mesh->Inspect(a).exists) << "pwg0 outlived the agent";

  // SIGKILL: no shutdown, so the tables and the blocks stay.
  ASSERT_TRUE(mesh->StartAgent(a));
  ASSERT_TRUE(Mesh::WaitFor([&] { return View(a).Full(); }, 90s)) << View(a).Text() << RouteLines(a);
  EXPECT_EQ(mesh->StopAgent(a, SIGKILL), 128 + SIGKILL);
  HostView after_kill = View(a);
  EXPECT_TRUE(after_kill.HasTables() && after_kill.HasV6Blocks()) << after_kill.Text();
  // The tunnel interface goes (a wireguard-go behind it ends when its link
  // is deleted), and the user logs out meanwhile, so the next start's passes
  // stop at the login check.
  (void)a.box->Run({"ip", "link", "del", "pwg0"});
  EditConfig(a, [](Json& c) {
    c["Authenticated"] = false;
    c["AuthToken"] = "";
  });
  ASSERT_TRUE(mesh->StartAgent(a));
  const std::string log_path = a.box->HostPath("/var/log/palvenor/palvenor.log");
  ASSERT_TRUE(Mesh::WaitFor(
      [&] {
        std::string log = testutil::ReadFile(log_path);
        return log.rfind("Service ready") != std::string::npos &&
               log.rfind("removed IPv6 blocks left by an earlier run") != std::string::npos;
      },
      30s))
      << mesh->LogTail(a);
  HostView after_start = View(a);
  EXPECT_TRUE(after_start.Empty()) << after_start.Text() << mesh->LogTail(a);
  const std::string log = testutil::ReadFile(log_path);
  EXPECT_NE(log.find("removed firewall tables left by an earlier run: palvenor_filter, palvenor_nat, palvenor_forward"),
            std::string::npos)
      << mesh->LogTail(a);
  EXPECT_NE(log.find(std::string("removed IPv6 blocks left by an earlier run: ") + kV6Prefix), std::string::npos)
      << mesh->LogTail(a);
  EXPECT_EQ(mesh->StopAgent(a, SIGTERM), 0) << mesh->LogTail(a);
  EXPECT_TRUE(View(a).Empty()) << View(a).Text();
}

}  // namespace
}  // namespace palvenor::e2e
