// Values from the central service in the access sets: addresses that are
// well-formed but name this machine, a link-local range or the
// configuration server never become members, and node ids with line breaks
// stay on their log line.
#include <gtest/gtest.h>

#include "intern/accessctl/accessctl.h"
#include "intern/testutil/log_capture.h"

namespace palvenor::accessctl {
namespace {

using Strings = std::vector<std::string>;

models::Peer P(std::string id, std::string ip, bool relay = false) {
  return models::Peer{.NodeID = std::move(id), .SecureIP = std::move(ip), .RelayHost = relay};
}

TEST(ACLOutsideValuesTest, RefusedAddressesAreNoMembers) {
  testutil::LogCapture log("trace", {"acl", "wireguard"});
  models::Config c;
  c.NodeID = "acme.ops.me";
  c.AccountID = "acme";
  c.ConfigServer = "http://198.51.100.2:8080";
  c.Wireguard.Self = models::Self{.NodeID = "acme.ops.me", .AccessControl = true};
  c.Wireguard.Self->ACL = {{.ID = "acme.ops", .Device = true, .Network = true}};
  c.Wireguard.Servers = std::vector<models::Peer>{P("hub.one", "100.64.0.1")};
  c.Wireguard.Peers = std::vector<models::Peer>{
      P("acme.ops.a", "100.64.0.10"),     P("acme.ops.loop", "127.0.0.1"),
      P("acme.ops.ll", "169.254.169.254"), P("acme.relay.cs", "198.51.100.2", true),
      P("acme.ops.mc", "224.0.0.1"),
  };
  const Strings want = {"100.64.0.1", "100.64.0.10"};
  auto ips = CalculateACLIPs(c);
  EXPECT_EQ(ips.device, want);
  EXPECT_EQ(ips.network, want);
  EXPECT_EQ(allPeerSecureIPs(c), want);
  for (const char* why : {"loopback range", "link-local range", "covers the underlay address 198.51.100.2",
                          "multicast range"}) {
    EXPECT_EQ(log.Count(why), 1) << why << "\n" << log.All();
  }
}

TEST(ACLOutsideValuesTest, NodeIDWithLineBreakStaysOnItsLine) {
  testutil::LogCapture log("trace", {"acl"});
  models::Config c;
  c.Wireguard.Peers = std::vector<models::Peer>{P("acme.ops.x\n[W] acl - forged", "not-an-address", true)};
  (void)CalculateACLIPs(c);
  EXPECT_TRUE(log.Has("skipping acme.ops.x\\n[W] acl - forged in the access sets")) << log.All();
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

}  // namespace
}  // namespace palvenor::accessctl
