// Which networks from the central service the tunnel may carry, and the one
// warning per refused network.
#include "intern/hostnet/tunnel_nets.h"

#include <gtest/gtest.h>

#include "intern/testutil/log_capture.h"

namespace palvenor::hostnet {
namespace {

IPPrefix Net(const char* text) { return *IPPrefix::Parse(text); }
IPAddr Addr(const char* text) { return *IPAddr::TryParse(text); }

TEST(TunnelNetsTest, RefusalsByRangeAndUnderlay) {
  // a4d:5::1 begins with the bytes of 10.77.0.5: an IPv6 endpoint never
  // refuses an IPv4 address.
  const std::vector<IPAddr> underlay = {Addr("198.51.100.2"), Addr("198.51.100.1"), Addr("2001:db8::7"),
                                        Addr("a4d:5::1")};
  struct Case {
    const char* net;
    std::string why;  // "" for carried
  };
  for (const Case& c : std::vector<Case>{
           {"10.77.0.5/32", ""},
           {"10.77.0.0/16", ""},
           {"198.51.100.11/32", ""},
           {"2001:db8::8/128", ""},
           {"fd00::/8", ""},
           {"127.0.0.1/32", "loopback range"},
           {"127.0.0.0/8", "loopback range"},
           {"::1/128", "loopback range"},
           {"::ffff:127.0.0.1/128", "loopback range"},
           {"169.254.169.254/32", "link-local range"},
           {"fe80::1/128", "link-local range"},
           {"224.0.0.251/32", "multicast range"},
           {"ff02::1/128", "multicast range"},
           {"0.0.0.0/32", "unspecified address"},
           {"0.0.0.0/0", "unspecified address"},
           {"::/0", "unspecified address"},
           {"198.51.100.2/32", "covers the underlay address 198.51.100.2"},
           {"198.51.100.0/24", "covers the underlay address 198.51.100.2"},
           {"198.51.100.1/32", "covers the underlay address 198.51.100.1"},
           {"2001:db8::/64", "covers the underlay address 2001:db8::7"},
           {"2001:db8::7/128", "covers the underlay address 2001:db8::7"},
       }) {
    EXPECT_EQ(TunnelNetRefusal(Net(c.net), underlay), c.why) << c.net;
  }
}

TEST(TunnelNetsTest, UnderlayFromConfigServerHubsAndPeerEndpoints) {
  models::Config cfg;
  cfg.ConfigServer = "http://198.51.100.2:8080";
  cfg.Wireguard.Servers = std::vector<models::Peer>{{.Endpoint = "198.51.100.1:51820"}};
  cfg.Wireguard.Peers = std::vector<models::Peer>{
      {.PublicEndpoint = "[2001:db8::7]:51820", .Endpoint = "203.0.113.9:51820"},
      {.Endpoint = "peer.example:51820"},  // a name: left to the caller that resolved it
      {},
  };
  std::vector<std::string> got;
  for (const auto& ip : UnderlayAddresses(cfg)) got.push_back(ip.String());
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.2", "198.51.100.1", "203.0.113.9", "2001:db8::7"}));
}

TEST(TunnelNetsTest, GuardWarnsOncePerNetwork) {
  testutil::LogCapture log("debug", {"wireguard"});
  TunnelNetGuard guard("wireguard");
  const std::vector<IPAddr> underlay = {Addr("198.51.100.2")};
  const std::vector<IPPrefix> nets = {Net("10.77.0.5/32"), Net("127.0.0.1/32"), Net("198.51.100.2/32")};
  for (int pass = 0; pass < 5; ++pass) {
    auto kept = guard.Filter(nets, underlay, "evil\npeer");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].String(), "10.77.0.5/32");
  }
  auto warnings = log.Messages("W");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "wireguard - refusing 127.0.0.1/32 of evil\\npeer in the tunnel: loopback range",
                          "wireguard - refusing 198.51.100.2/32 of evil\\npeer in the tunnel: covers the underlay "
                          "address 198.51.100.2"}));
}

}  // namespace
}  // namespace palvenor::hostnet
