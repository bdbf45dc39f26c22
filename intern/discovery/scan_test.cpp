/*
 * Checks the parts of the scan that need no network: choosing sweep addresses, filtering ARP rows,
 * sorting and the JSON form. The one call of ScanLAN uses a network that fails to parse, so it
 * returns before any probe thread starts.
 */
#include "intern/discovery/scan.h"

#include <gtest/gtest.h>

namespace palvenor::discovery {
namespace {

// Dereferences the result without a test, so it is only for literals that parse.
IPPrefix Net(const char* s) { return *IPPrefix::Parse(s); }

TEST(SweepAddresses, Cases) {
  auto c24 = sweepAddresses(Net("192.168.1.0/24"));
  ASSERT_EQ(c24.size(), 254u);
  EXPECT_EQ(c24.front().String(), "192.168.1.1");
  EXPECT_EQ(c24.back().String(), "192.168.1.254");

  // Host bits in the text do not matter.
  EXPECT_EQ(sweepAddresses(Net("192.168.1.77/24")), c24);

  // Only the lower half of a /23 is probed.
  auto c23 = sweepAddresses(Net("10.0.0.0/23"));
  ASSERT_EQ(c23.size(), 254u);
  EXPECT_EQ(c23.back().String(), "10.0.0.254");

  auto c30 = sweepAddresses(Net("10.0.0.252/30"));
  ASSERT_EQ(c30.size(), 3u);  // .252 .253 .254 (.255 is left out)
  EXPECT_EQ(c30[0].String(), "10.0.0.252");

  // Of the 2^24 addresses the loop visits only .0 to .254 before the limit stops it.
  auto c8 = sweepAddresses(Net("10.0.0.0/8"));
  ASSERT_EQ(c8.size(), 254u);
  EXPECT_EQ(c8.back().String(), "10.0.0.254");

  // The IPv6 branch leaves out the address ending in a zero byte as well, so the first one is ::1.
  auto v6 = sweepAddresses(Net("fd00::/64"));
  ASSERT_EQ(v6.size(), 254u);
  EXPECT_EQ(v6.front().String(), "fd00::1");

  // A /32 is a single address, kept or dropped by its last byte alone.
  EXPECT_EQ(sweepAddresses(Net("10.0.0.5/32")).size(), 1u);
  EXPECT_TRUE(sweepAddresses(Net("10.0.0.255/32")).empty());
}

// Each row but two fails exactly one test of the filter; .10 and .200 must survive, in table
// order.
TEST(DevicesFromRows, FiltersAsTheScanDoes) {
  std::vector<hostnet::ArpEntry> rows = {
      {"192.168.1.10", "aa:00:00:00:00:10"},
      {"192.168.1.10", "bb:00:00:00:00:10"},  // second row of the same address
      {"192.168.1.5", "aa:00:00:00:00:05"},   // this host
      {"192.168.1.6", "00:00:00:00:00:00"},
      {"192.168.1.7", ""},
      {"192.168.2.8", "aa:00:00:00:00:08"},   // another network
      {"junk", "aa:00:00:00:00:09"},
      {"192.168.1.200", "aa:00:00:00:02:00"},
  };
  auto devices = devicesFromRows(rows, Net("192.168.1.0/24"), "192.168.1.5");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].IP, "192.168.1.10");
  EXPECT_EQ(devices[0].MAC, "aa:00:00:00:00:10");
  EXPECT_EQ(devices[1].IP, "192.168.1.200");

  // A device of the upper half of a /23 that is in the table is listed.
  auto upper = devicesFromRows({{"10.0.1.77", "aa:00:00:00:01:77"}}, Net("10.0.0.0/23"), "");
  EXPECT_EQ(upper.size(), 1u);
}

TEST(SortDevices, NumericThenText) {
  std::vector<DiscoveredDevice> d(5);
  d[0].IP = "192.168.1.10";
  d[1].IP = "192.168.1.9";
  d[2].IP = "10.0.0.200";
  d[3].IP = "192.168.1.100";
  d[4].IP = "10.0.0.3";
  sortDevices(d);
  std::vector<std::string> got;
  for (const auto& x : d) got.push_back(x.IP);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.3", "10.0.0.200", "192.168.1.9", "192.168.1.10", "192.168.1.100"}));
}

// An IPv4 prefix length ends at 32. Only the start of the message is compared, as the rest is the
// parser's own wording.
TEST(ScanLAN, RejectsABadNetwork) {
  auto got = ScanLAN("192.168.1.0/33");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("invalid network: ", 0), 0u) << got.error().text();
}

// nlohmann::json keeps object keys sorted, so the dump has one fixed order and can be compared as
// a whole.
TEST(ScanResultJSON, Keys) {
  ScanResult r{{{"10.0.0.2", "aa:bb:cc:dd:ee:ff", "Some Maker", "cam", true}}, "10.0.0.0/24"};
  nlohmann::json j = r;
  EXPECT_EQ(j.dump(),
            R"({"Devices":[{"hostname":"cam","ip":"10.0.0.2","isOnvif":true,"mac":"aa:bb:cc:dd:ee:ff","vendor":"Some Maker"}],"Subnet":"10.0.0.0/24"})");
}

}  // namespace
}  // namespace palvenor::discovery
