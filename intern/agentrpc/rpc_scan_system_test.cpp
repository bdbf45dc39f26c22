// The network scan method over the daemon's socket, with the daemon's RPC
// tasks inside a scanning namespace: a device namespace hangs off it
// through a veth pair with its own hardware address, DNS from the scanner
// is rejected at once and no namespace has a route anywhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "intern/agent/agent.h"
#include "intern/agentrpc/rpc_methods.h"
#include "intern/agentrpc/rpc_server.h"
#include "intern/agentrpc/scan_cache.h"
#include "intern/paths/paths.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/rpcclient/rpcclient.h"
#include "intern/rpctypes/register.h"
#include "intern/testutil/testutil.h"

namespace palvenor::agentrpc {
namespace {

using namespace std::chrono_literals;
using palvenor::testing::EnterNetNS;
using palvenor::testing::NetNS;

TEST(ScanNetworkSystemTest, FindsTheDeviceNamespaceByItsHardwareAddress) {
  PALVENOR_REQUIRE_ROOT();
  testutil::TempDir tmp;
  ::mkdir((tmp.path() + "/tmp").c_str(), 0755);
  paths::SetPathsRoot(tmp.path());
  ::mkdir((tmp.path() + "/etc").c_str(), 0755);
  ::mkdir(paths::GetPaths().ConfigDir.c_str(), 0755);
  ASSERT_TRUE(rpctypes::RegisterTypes());

  NetNS scanner("rpcscan");
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  NetNS device("rpcscandev");
  ASSERT_TRUE(device.ok()) << device.error();
  ASSERT_TRUE(palvenor::testing::VethBetween(scanner, "lan0", device, "eth0"));
  ASSERT_TRUE(scanner.RunAll({
      {"ip", "addr", "add", "10.231.78.1/24", "dev", "lan0"},
      {"ip", "link", "set", "lan0", "up"},
      {"nft", "add", "table", "inet", "t"},
      {"nft", "add", "chain", "inet", "t", "out", "{ type filter hook output priority 0 ; policy accept ; }"},
      {"nft", "add", "rule", "inet", "t", "out", "udp", "dport", "53", "reject"},
      {"nft", "add", "rule", "inet", "t", "out", "tcp", "dport", "53", "reject", "with", "tcp", "reset"},
  }));
  ASSERT_TRUE(device.RunAll({{"ip", "link", "set", "eth0", "address", "02:00:00:00:33:01"},
                             {"ip", "addr", "add", "10.231.78.7/24", "dev", "eth0"},
                             {"ip", "link", "set", "eth0", "up"}}));

  const std::string socket = tmp.path() + "/tmp/palvenor-agent.sock";
  // The whole daemon side runs in the scanning namespace, as the daemon
  // runs in one namespace: the server's tasks start here, and the kernel's
  // ARP table is read through this process's view of /proc/net.
  EnterNetNS in(scanner.name());
  ASSERT_TRUE(in.ok());
  AgentRpcServer server;
  RegisterDaemonMethods(server, std::make_shared<agent::Agent>(agent::AgentParts{.tunnel_id_port = 0}),
                        DaemonMethodHooks{});
  server.SetChangeGroups({::getgid()});
  ASSERT_TRUE(server.Start(socket));
  rpcclient::ClientOptions o;
  o.agent_server_uid = ::getuid();
  o.caller_is_root = true;
  o.agent_socket = socket;
  rpcclient::RPCClient client(o);
  auto r = client.ElevateCallAgentWithTimeout("Daemon.ScanNetwork", {{"Subnet", "10.231.78.0/24"}}, 15s);
  ASSERT_TRUE(r) << r.text();
  ASSERT_EQ(r.reply.at("Success").AsBool(), true) << (r.reply.contains("Error") ? *r.reply.at("Error").AsString() : "");
  EXPECT_EQ(*r.reply.at("Subnet").AsString(), "10.231.78.0/24");
  const auto* devices = r.reply.at("Devices").As<std::vector<rpc::Map>>();
  ASSERT_NE(devices, nullptr);
  bool found = false;
  for (const auto& d : *devices) {
    if (*d.at("MAC").AsString() == "02:00:00:00:33:01") {
      found = true;
      EXPECT_EQ(*d.at("IP").AsString(), "10.231.78.7");
    }
  }
  EXPECT_TRUE(found) << "the device namespace answers by its hardware address";
  auto hit = lookupDeviceFromCache("10.231.78.7");
  EXPECT_TRUE(hit.found) << "the scan is cached for adding devices";
  EXPECT_EQ(hit.value, "device-10-231-78-7");

  auto bad = client.ElevateCallAgentWithTimeout("Daemon.ScanNetwork", {{"Subnet", "not-a-net"}}, 15s);
  ASSERT_TRUE(bad) << bad.text();
  EXPECT_EQ(bad.reply.at("Success").AsBool(), false);
  EXPECT_EQ(bad.reply.at("Error").AsString()->rfind("invalid network: ", 0), 0u);
  server.Shutdown();
}

}  // namespace
}  // namespace palvenor::agentrpc
