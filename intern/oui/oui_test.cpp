#include "intern/oui/oui.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "intern/oui/vendor_rows.h"

namespace palvenor::oui {
namespace {

class LookupVendorTest : public ::testing::Test {
 protected:
  // The interfaces of the host the lookups are for.
  const std::set<std::string> own_{"02:42:ac:11:00:02"};
};

TEST_F(LookupVendorTest, FixedTextsAndRegisteredVendors) {
  struct Case {
    const char* mac;
    const char* want;
  } cases[] = {
      {"", "Unknown"},
      {"00:00:00:00:00:00", "Unknown"},
      {"00:00:0c:12:34:56", "Cisco Systems, Inc"},
      {"00:00:0C:12:34:56", "Cisco Systems, Inc"},  // case does not matter
      {"B8:27:EB:AA:BB:CC", "Raspberry Pi Foundation"},
      {"b8:27:eb:aa:bb:cc", "Raspberry Pi Foundation"},
      {"00:00:0c:12:34:5", "Unknown Vendor"},     // 16 characters
      {"00:00:0c:12:34:567", "Unknown Vendor"},   // 18 characters
      {"00-00-0c-12-34-56", "Unknown Vendor"},    // other separators are not read
      {"fc:ff:ff:00:00:01", "Unknown Vendor"},    // not assigned
      {"02:42:ac:11:00:02", "Palvenor Gateway"},  // this host's own interface
      {"02:42:AC:11:00:02", "Palvenor Gateway"},
      {"02:42:ac:11:00:03", "Unregistered Device"},
      {"0a:00:00:00:00:01", "Unregistered Device"},
      {"0a-00-00-00-00-01", "Unregistered Device"},  // locally administered wins over the separator
      {"zz:00:0c:12:34:56", "Unknown Vendor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupVendor(c.mac, own_), c.want) << c.mac;
  }
}

TEST_F(LookupVendorTest, TableIsLoadedFromTheRegistry) {
  // The registry grows with every snapshot; only its order of magnitude is fixed.
  EXPECT_GT(VendorCount(), 10000u);
}

TEST(VendorTable, RowsAreSortedAndEachNamesOneText) {
  using internal::kVendorNames;
  using internal::kVendorRows;
  ASSERT_GT(internal::kVendorRowCount, 0u);
  for (std::size_t i = 0; i < internal::kVendorRowCount; ++i) {
    const auto& row = kVendorRows[i];
    ASSERT_LE(row.prefix, 0xffffffu) << i;
    if (i > 0) {
      ASSERT_LT(kVendorRows[i - 1].prefix, row.prefix) << i;
    }
    // A name starts the block or follows another name's NUL, and is not empty.
    ASSERT_TRUE(row.name == 0 || kVendorNames[row.name - 1] == '\0') << i;
    ASSERT_NE(kVendorNames[row.name], '\0') << i;
  }
}

TEST_F(LookupVendorTest, EveryRegisteredPrefixIsFound) {
  std::size_t looked_up = 0;
  for (std::size_t i = 0; i < internal::kVendorRowCount; ++i) {
    const auto& row = internal::kVendorRows[i];
    const unsigned first = row.prefix >> 16;
    if ((first & 0x02) != 0) continue;  // locally administered: never a vendor
    const std::string mac =
        fmt::format("{:02x}:{:02x}:{:02X}:01:02:03", first, (row.prefix >> 8) & 0xff, row.prefix & 0xff);
    ASSERT_EQ(LookupVendor(mac, own_), internal::kVendorNames + row.name) << mac;
    ++looked_up;
  }
  EXPECT_GT(looked_up, 10000u);
}

TEST(OwnAddresses, AreLowerCaseColonForm) {
  for (const auto& mac : OwnAddresses()) {
    for (char c : mac) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':') << mac;
    }
  }
}

}  // namespace
}  // namespace palvenor::oui
