/*
 * Checks the table parser on fixed text and the cached lookups against table files in a temporary
 * directory. The cache belongs to the process and outlives a test, so each cache test starts by
 * loading a table of its own; otherwise a list left by an earlier test could answer its lookups.
 */
#include "intern/hostnet/arp.h"

#include <gtest/gtest.h>

#include <sstream>

#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

constexpr const char* kHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

// Two rows survive: flags 0x6 are kept as well as 0x2, since only 0x0 is refused. The rows of five
// and seven fields are dropped, and the kept hardware address is lower-cased.
TEST(ParseArpTable, KeepsCompleteSixFieldRowsInOrder) {
  std::istringstream in(std::string(kHeader) +
                        "192.168.1.10     0x1         0x2         AA:BB:CC:00:11:22     *        eth0\n"
                        "192.168.1.11     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                        "192.168.1.12     0x1         0x6         aa:bb:cc:00:11:33     *        eth0\n"
                        "192.168.1.13     0x1         0x2         aa:bb:cc:00:11:44     *\n"
                        "192.168.1.14     0x1         0x2         aa:bb:cc:00:11:55     *        eth0   extra\n"
                        "\n");
  auto rows = ParseArpTable(in);
  std::vector<ArpEntry> want = {{"192.168.1.10", "aa:bb:cc:00:11:22"}, {"192.168.1.12", "aa:bb:cc:00:11:33"}};
  EXPECT_EQ(rows, want);
}

class ArpCacheTest : public ::testing::Test {
 protected:
  void Write(const std::string& rows) { testutil::WriteFile(table_, std::string(kHeader) + rows); }
  testutil::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string table_ = dir_.file("arp");
};

TEST_F(ArpCacheTest, LookupsAnswerExactTextsOnly) {
  Write("10.0.0.5 0x1 0x2 02:00:00:00:00:05 * eth0\n10.0.0.6 0x1 0x2 02:00:00:00:00:06 * eth0\n"
        "10.0.0.7 0x1 0x2 02:00:00:00:00:05 * eth1\n");
  ASSERT_TRUE(ArpCacheUpdate(table_));
  EXPECT_EQ(ArpGetIp("02:00:00:00:00:05", table_), "10.0.0.5");  // first match wins
  EXPECT_EQ(ArpGetMAC("10.0.0.6", table_), "02:00:00:00:00:06");
  EXPECT_EQ(ArpGetIp("02:00:00:00:00:FF", table_), "");
  // Parsing lowers the AB in this row, so only a lower-case key can match it.
  Write("10.0.0.8 0x1 0x2 02:00:00:00:00:AB * eth0\n");
  ASSERT_TRUE(ArpCacheUpdate(table_));
  EXPECT_EQ(ArpGetIp("02:00:00:00:00:AB", table_), "");  // no case folding of the caller's text
  EXPECT_EQ(ArpGetIp("02:00:00:00:00:ab", table_), "10.0.0.8");
  EXPECT_EQ(ArpGetMAC("10.0.0.5", table_), "");  // the list was replaced as a whole
}

TEST_F(ArpCacheTest, EmptyListIsRefreshedOnceBeforeALookup) {
  Write("");
  ASSERT_TRUE(ArpCacheUpdate(table_));
  EXPECT_TRUE(ArpEntries().empty());
  // The neighbour appears in the kernel's table after the last refresh: the
  // lookup refreshes the empty list first and finds it.
  Write("10.0.0.9 0x1 0x2 02:00:00:00:00:09 * eth0\n");
  EXPECT_EQ(ArpGetMAC("10.0.0.9", table_), "02:00:00:00:00:09");
}

// The lookup's own refresh finds no rows either; it is not repeated, and the answer is empty text.
TEST_F(ArpCacheTest, HeaderOnlyTableGivesEmptyAnswers) {
  Write("");
  ASSERT_TRUE(ArpCacheUpdate(table_));
  EXPECT_EQ(ArpGetMAC("10.0.0.9", table_), "");
}

TEST_F(ArpCacheTest, FailedRefreshKeepsThePreviousList) {
  Write("10.0.0.5 0x1 0x2 02:00:00:00:00:05 * eth0\n");
  ASSERT_TRUE(ArpCacheUpdate(table_));
  // The failed open returns before the swap, so the entry loaded above still answers.
  auto st = ArpCacheUpdate(dir_.file("missing"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos) << st.error().text();
  EXPECT_EQ(ArpGetIp("02:00:00:00:00:05", table_), "10.0.0.5");
}

}  // namespace
}  // namespace palvenor::hostnet
