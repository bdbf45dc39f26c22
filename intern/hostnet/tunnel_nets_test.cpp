// Which networks from the central service the tunnel may carry, and the one
// warning per refused network.
#include "intern/hostnet/tunnel_nets.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "intern/testutil/log_capture.h"

namespace palvenor::hostnet {
namespace {

// The text must parse, as the result is dereferenced without a check; the same holds for Addr.
IPPrefix Net(const char* text) { return *IPPrefix::Parse(text); }
IPAddr Addr(const char* text) { return *IPAddr::TryParse(text); }

// Checks the vector form against written-out answers. The other tests then use that form as the
// measure for the sorted one, so a mistake in the rules themselves has to show here.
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

// The sorted set answers as the walk over the addresses in order does,
// naming the same address (the first one named that the network covers).
TEST(TunnelNetsTest, SortedUnderlayAnswersAsTheWalk) {
  auto addrs = [](std::initializer_list<const char*> texts) {
    std::vector<IPAddr> out;
    for (const char* t : texts) out.push_back(Addr(t));
    return out;
  };
  // The empty set has no tree at all and the single address makes a tree of one leaf. The last set
  // mixes the families and has six leaves, not a power of two, with addresses near both ends of
  // the address space, where the search runs up to the end of the array.
  const std::vector<std::vector<IPAddr>> sets = {
      {},
      {Addr("198.51.100.7")},
      // Named out of address order, with repeats and an invalid address.
      {Addr("198.51.100.9"), Addr("198.51.100.2"), Addr("198.51.100.9"), IPAddr(), Addr("10.0.0.1"),
       Addr("198.51.100.2"), Addr("203.0.113.1")},
      addrs({"2001:db8::7", "2001:db8::1", "a4d:5::1", "2001:db8:0:1::1", "2001:db8::7"}),
      addrs({"10.77.0.5", "2001:db8::5", "10.77.0.4", "0.0.0.1", "255.255.255.255", "ffff:ffff:ffff:ffff:ffff:"
                                                                                    "ffff:ffff:fffe"}),
  };
  const std::vector<const char*> nets = {
      "198.51.100.7/32", "198.51.100.9/32", "198.51.100.2/32", "198.51.100.3/32", "198.51.100.0/24",
      "198.51.100.0/29", "198.51.100.8/29", "198.51.0.0/16",   "0.0.0.0/1", "8.0.0.0/5", "192.0.0.0/3",       "128.0.0.0/1",
      "10.0.0.1/32",     "10.0.0.0/8",      "10.77.0.5/32",    "10.77.0.4/31",    "10.77.0.6/31",
      "255.255.255.255/32", "255.255.255.0/24", "0.0.0.1/32",  "2001:db8::7/128", "2001:db8::/64",
      "2001:db8::/32",   "2001:db8:0:1::/64", "a4d:5::/32",    "::/1",            "8000::/1",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128", "ffff:ffff:ffff:ffff::/64", "::ffff:198.51.100.7/128",
      "127.0.0.1/32",    "fe80::/64",       "0.0.0.0/0",       "198.51.100.9/24",  // host bits set
  };
  for (size_t i = 0; i < sets.size(); ++i) {
    const Underlay sorted(sets[i]);
    for (const char* n : nets) {
      // Comparing texts and not just the verdicts also shows a wrong choice among several covered
      // addresses.
      EXPECT_EQ(TunnelNetRefusal(Net(n), sorted), TunnelNetRefusal(Net(n), sets[i])) << "set " << i << ", " << n;
    }
  }
  // The first named wins among several covered.
  const Underlay mixed(sets[2]);
  // The set holds .9 with order 0 and .2 with order 1. Sorted, .2 comes before .9, so an answer
  // taken from the start of the range would be wrong.
  EXPECT_EQ(TunnelNetRefusal(Net("198.51.100.0/24"), mixed), "covers the underlay address 198.51.100.9");
  EXPECT_EQ(TunnelNetRefusal(Net("192.0.0.0/3"), mixed), "covers the underlay address 198.51.100.9");
  EXPECT_EQ(TunnelNetRefusal(Net("8.0.0.0/5"), mixed), "covers the underlay address 10.0.0.1");
  // Seven entries, less two repeats and one invalid address.
  EXPECT_EQ(mixed.size(), 4u) << "each address once, the invalid one left out";
  EXPECT_EQ(TunnelNetRefusal(Net("198.51.100.0/24"), Underlay{}), "");
}

// Every network of every length over a small address space, against sets
// drawn from it: the range search and the minimum tree answer as the walk.
TEST(TunnelNetsTest, SortedUnderlayAnswersAsTheWalkOverEveryNetwork) {
  // A fixed seed gives the same sets on each run, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped before the
    // remainder is taken.
    return seed >> 8;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<IPAddr> set;
    const int n = static_cast<int>(next() % 24);
    for (int i = 0; i < n; ++i) set.push_back(IPAddr::V4(0x0a000000u | (next() % 64)));
    const Underlay sorted(set);
    for (int bits = 24; bits <= 32; ++bits) {
      for (uint32_t host = 0; host < 64; host += 1) {
        const IPPrefix net(IPAddr::V4(0x0a000000u | host), bits);
        // Ends the test at the first difference, since one mistake could otherwise print thousands
        // of lines over the 23040 comparisons.
        ASSERT_EQ(TunnelNetRefusal(net, sorted), TunnelNetRefusal(net, set)) << net.String() << " round " << round;
      }
    }
  }
}

// A set made of another and more addresses answers as the walk over the
// first's addresses followed by the others.
TEST(TunnelNetsTest, ChainedUnderlayAnswersAsTheWalkOverBoth) {
  const std::vector<IPAddr> first = {Addr("198.51.100.9"), Addr("2001:db8::7")};
  const std::vector<IPAddr> then = {Addr("198.51.100.3"), Addr("198.51.100.9"), Addr("203.0.113.4"),
                                    Addr("2001:db8::1")};
  std::vector<IPAddr> both = first;
  both.insert(both.end(), then.begin(), then.end());
  const Underlay chained(std::make_shared<const Underlay>(first), then);
  for (const char* n : {"198.51.100.0/24", "198.51.100.3/32", "198.51.100.9/32", "203.0.113.0/24", "2001:db8::/64",
                        "2001:db8::1/128", "192.0.2.1/32", "0.0.0.0/0"}) {
    EXPECT_EQ(TunnelNetRefusal(Net(n), chained), TunnelNetRefusal(Net(n), both)) << n;
  }
  EXPECT_EQ(TunnelNetRefusal(Net("198.51.100.0/24"), chained), "covers the underlay address 198.51.100.9");
  EXPECT_EQ(TunnelNetRefusal(Net("198.51.100.3/32"), chained), "covers the underlay address 198.51.100.3");
  // Two from first and three from then, whose repeated .9 is left out.
  EXPECT_EQ(chained.size(), 5u) << "198.51.100.9 once";
  // Without a first set the constructor must behave as the one that takes only a list.
  const Underlay alone(nullptr, then);
  EXPECT_EQ(TunnelNetRefusal(Net("2001:db8::/64"), alone), "covers the underlay address 2001:db8::1");
}

// The set of a configuration is built once for the same endpoint texts and
// again as soon as one of them differs, also when the same object was
// changed in place.
TEST(TunnelNetsTest, ConfigUnderlayIsBuiltAgainOnlyForOtherTexts) {
  models::Config cfg;
  cfg.ConfigServer = "http://198.51.100.2:8080";
  cfg.Wireguard.Servers = std::vector<models::Peer>{{.Endpoint = "198.51.100.1:51820"}};
  cfg.Wireguard.Peers = std::vector<models::Peer>{{.Endpoint = "203.0.113.9:51820"}};
  const auto first = ConfigUnderlay(cfg);
  const models::Config copy = cfg;
  // Compares pointers, not contents: an equal set built anew would fail here.
  EXPECT_EQ(ConfigUnderlay(copy), first) << "same texts, another object";
  EXPECT_EQ(TunnelNetRefusal(Net("203.0.113.9/32"), *first), "covers the underlay address 203.0.113.9");

  struct Change {
    const char* name;
    std::function<void(models::Config&)> apply;
    const char* net;     // refused after the change
  };
  // The changes are applied to the same cfg one after another, so each is tested on top of those
  // before it.
  const Change changes[] = {
      {"a peer's endpoint", [](models::Config& c) { (*c.Wireguard.Peers)[0].Endpoint = "203.0.113.10:51820"; },
       "203.0.113.10/32"},
      {"a peer's public endpoint",
       [](models::Config& c) { (*c.Wireguard.Peers)[0].PublicEndpoint = "192.0.2.4:51820"; }, "192.0.2.4/32"},
      {"a hub's endpoint", [](models::Config& c) { (*c.Wireguard.Servers)[0].Endpoint = "192.0.2.8:51820"; },
       "192.0.2.8/32"},
      {"the configuration server", [](models::Config& c) { c.ConfigServer = "https://192.0.2.77"; },
       "192.0.2.77/32"},
      {"a peer added",
       [](models::Config& c) { c.Wireguard.Peers->push_back({.Endpoint = "192.0.2.99:1"}); }, "192.0.2.99/32"},
  };
  // Holding the previous set keeps its memory in use. Were it freed, a new set could get the same
  // address and the comparison of pointers below would fail without cause.
  std::shared_ptr<const Underlay> before = first;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(cfg);
    const auto after = ConfigUnderlay(cfg);
    EXPECT_NE(after, before);
    // UnderlayAddresses reads cfg anew on each call, so agreement with it shows that the set is
    // not a stale one.
    EXPECT_EQ(TunnelNetRefusal(Net(change.net), *after), TunnelNetRefusal(Net(change.net), UnderlayAddresses(cfg)));
    // Two empty answers would also be equal above, so the refusal itself is checked too.
    EXPECT_NE(TunnelNetRefusal(Net(change.net), *after), "");
    EXPECT_EQ(ConfigUnderlay(cfg), after) << "unchanged since";
    before = after;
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
  // The first peer's Endpoint comes before its PublicEndpoint although it is written second above,
  // and the peer without endpoints adds nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.2", "198.51.100.1", "203.0.113.9", "2001:db8::7"}));
}

TEST(TunnelNetsTest, GuardWarnsOncePerNetwork) {
  testutil::LogCapture log("debug", {"wireguard"});
  TunnelNetGuard guard("wireguard");
  const Underlay underlay({Addr("198.51.100.2")});
  const std::vector<IPPrefix> nets = {Net("10.77.0.5/32"), Net("127.0.0.1/32"), Net("198.51.100.2/32")};
  // The same guard sees the same networks five times; a guard made anew for each pass would warn
  // ten times instead of twice.
  for (int pass = 0; pass < 5; ++pass) {
    auto kept = guard.Filter(nets, underlay, "evil\npeer");
    // Must stop here on a wrong size, because the next line reads the first element.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].String(), "10.77.0.5/32");
  }
  auto warnings = log.Messages("W");
  // The exact list checks the number of warnings, their order and the escaped line break of the
  // owner together.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "wireguard - refusing 127.0.0.1/32 of evil\\npeer in the tunnel: loopback range",
                          "wireguard - refusing 198.51.100.2/32 of evil\\npeer in the tunnel: covers the underlay "
                          "address 198.51.100.2"}));
}

}  // namespace
}  // namespace palvenor::hostnet
