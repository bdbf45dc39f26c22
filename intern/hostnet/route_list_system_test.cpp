// The netlink route listing against routes the real `ip` tool adds, inside
// throw-away namespaces: every entry carries the fields `ip route show`
// prints for it (destination, "via", "dev", table, type).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "intern/hostnet/hostaddr.h"
#include "intern/hostnet/route_list.h"
#include "intern/hostnet/routes_host.h"
#include "intern/system/runner.h"
#include "intern/testns/testns.h"
#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

std::string Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = system::GetRunner().RunChecked(system::Command{.argv = args});
  EXPECT_TRUE(r) << system::CommandText(args) << ": " << r.error().text();
  return r ? r->out : std::string();
}

// A veth end "d0" with 198.51.100.2/24 and fd00:5::2/64, up.
void MakeLink() {
  Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d0p"});
  Ip({"link", "set", "d0p", "up"});
  Ip({"addr", "add", "198.51.100.2/24", "dev", "d0"});
  Ip({"-6", "addr", "add", "fd00:5::2/64", "dev", "d0", "nodad"});
  Ip({"link", "set", "d0", "up"});
}

// What the text parsers took from one `ip route show` line: the listed
// destination (after a type word), and the words after "via" and "dev".
struct TextFields {
  std::string dest, via, dev;
};

std::optional<TextFields> FromText(const std::string& out, const std::string& listed) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) continue;
    size_t first = (w[0] == "unreachable" || w[0] == "blackhole" || w[0] == "prohibit") ? 1 : 0;
    if (first >= w.size() || w[first] != listed) continue;
    TextFields f{w[first], "", ""};
    for (size_t i = first; i + 1 < w.size(); ++i) {
      if (w[i] == "via") f.via = w[i + 1];
      if (w[i] == "dev") f.dev = w[i + 1];
    }
    return f;
  }
  return std::nullopt;
}

struct Case {
  const char* name;
  int family;
  std::vector<std::string> add;  // after "ip [-6] route add"
  std::string dest;              // prefix text
  std::string listed;            // as `ip route show` prints it
  std::string via;               // "" for none
  std::string dev;
  uint32_t table;
  uint8_t type;
};

TEST(RouteListSystemTest, EntriesCarryTheFieldsTheToolPrints) {
  PALVENOR_REQUIRE_ROOT();
  const std::vector<Case> cases = {
      {"default route", AF_INET, {"default", "via", "198.51.100.1", "dev", "d0"}, "0.0.0.0/0", "default",
       "198.51.100.1", "d0", kMainTable, kRouteUnicast},
      {"/32 via dev", AF_INET, {"10.30.0.7/32", "via", "198.51.100.9", "dev", "d0"}, "10.30.0.7/32", "10.30.0.7",
       "198.51.100.9", "d0", kMainTable, kRouteUnicast},
      {"link route", AF_INET, {"10.20.0.0/16", "dev", "d0"}, "10.20.0.0/16", "10.20.0.0/16", "", "d0", kMainTable,
       kRouteUnicast},
      {"small table id", AF_INET, {"10.60.0.0/16", "dev", "d0", "table", "100"}, "10.60.0.0/16", "10.60.0.0/16", "",
       "d0", 100, kRouteUnicast},
      {"large table id", AF_INET, {"10.61.0.0/16", "via", "198.51.100.7", "dev", "d0", "table", "1000"},
       "10.61.0.0/16", "10.61.0.0/16", "198.51.100.7", "d0", 1000, kRouteUnicast},
      {"IPv6 via dev", AF_INET6, {"2001:db8:5::/48", "via", "fd00:5::1", "dev", "d0"}, "2001:db8:5::/48",
       "2001:db8:5::/48", "fd00:5::1", "d0", kMainTable, kRouteUnicast},
      {"IPv6 host route", AF_INET6, {"2001:db8:6::9/128", "dev", "d0"}, "2001:db8:6::9/128", "2001:db8:6::9", "",
       "d0", kMainTable, kRouteUnicast},
      {"IPv6 unreachable", AF_INET6, {"unreachable", "2606:4700::/48", "proto", "78"}, "2606:4700::/48",
       "2606:4700::/48", "", "lo", kMainTable, kRouteUnreachable},
  };
  testns::RunIsolated([&] {
    MakeLink();
    for (const auto& c : cases) {
      std::vector<std::string> add = {"route", "add"};
      if (c.family == AF_INET6) add.insert(add.begin(), "-6");
      add.insert(add.end(), c.add.begin(), c.add.end());
      Ip(add);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto routes = ListRoutes(c.family);
      ASSERT_TRUE(routes) << routes.error().text();
      const KernelRoute* got = nullptr;
      for (const auto& r : *routes) {
        if (r.table == c.table && r.dest.String() == c.dest) got = &r;
      }
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ListedDest(), c.listed);
      EXPECT_EQ(got->gateway ? got->gateway->String() : "", c.via);
      EXPECT_EQ(got->dev, c.dev);
      EXPECT_EQ(got->type, c.type);

      // The same line as the tool prints it, read the way the text parsers did.
      std::vector<std::string> show = {"route", "show", "table", std::to_string(c.table)};
      if (c.family == AF_INET6) show.insert(show.begin(), "-6");
      auto text = FromText(Ip(show), c.listed);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->via, c.via);
      EXPECT_EQ(text->dev, got->dev);
    }

    // The main-table listing leaves the other tables out; the readers on
    // top of it see the default route and the link's routes.
    auto main4 = ListMainRoutes(AF_INET);
    ASSERT_TRUE(main4) << main4.error().text();
    for (const auto& r : *main4) EXPECT_EQ(r.table, kMainTable) << r.dest.String();
    EXPECT_EQ(GetDefaultGateway(), "198.51.100.1");
    EXPECT_TRUE(IsDefaultRoute());
    EXPECT_EQ(GetDefaultInterfaceName().value_or(""), "d0");
    auto on_link = IPRoutesByIface("d0");
    ASSERT_TRUE(on_link) << on_link.error().text();
    EXPECT_EQ(std::count(on_link->begin(), on_link->end(), "10.60.0.0/16"), 0);
    EXPECT_EQ(std::count(on_link->begin(), on_link->end(), "10.30.0.7/32"), 1);
  });
}

TEST(RouteListSystemTest, NoDefaultRouteMeansNone) {
  PALVENOR_REQUIRE_ROOT();
  testns::RunIsolated([] {
    MakeLink();
    EXPECT_EQ(GetDefaultGateway(), "");
    EXPECT_FALSE(IsDefaultRoute());
    EXPECT_FALSE(GetDefaultInterfaceName());
    // A default route without a gateway has a device but no "via".
    Ip({"route", "add", "default", "dev", "d0"});
    EXPECT_EQ(GetDefaultGateway(), "");
    EXPECT_TRUE(IsDefaultRoute());
    EXPECT_EQ(GetDefaultInterfaceName().value_or(""), "d0");
  });
}

}  // namespace
}  // namespace palvenor::hostnet
