/*
 * Checks list membership at its edges and the exact JSON text of the connection-test record.
 * Comparing whole texts also fixes the key order and which unset members are left out.
 */
#include <gtest/gtest.h>

#include "pkg/conntest/conntest.h"

namespace palvenor::conntest {
namespace {

TEST(Conntest, Has) {
  EXPECT_TRUE(Has("cloak, probe", "probe"));
  EXPECT_TRUE(Has("cloak, probe", "cloak"));
  EXPECT_FALSE(Has("cloak, probe", "Probe"));
  EXPECT_TRUE(Has("", ""));
  EXPECT_FALSE(Has("", "probe"));
  EXPECT_TRUE(Has("a,,b", ""));
  EXPECT_FALSE(Has("probes", "probe"));
  EXPECT_TRUE(Has(" \tpeerid\n", "peerid"));
}

TEST(Conntest, SignalJson) {
  Signal accept{.Type = "accept", .TestType = "direct", .GUID = "g-1"};
  EXPECT_EQ(jsonfields::EncodeText(accept), R"({"type":"accept","testType":"direct","guid":"g-1"})");

  // Every member is set, since one left at its default would compare equal even if its key were
  // lost on the way. The values follow the declaration order of Signal.
  Signal full{"request", "probe", "g-2", 51820, "198.51.100.4:51820", "busy", "100.96.1.2,100.96.1.3"};
  std::string text = jsonfields::EncodeText(full);
  EXPECT_EQ(text,
            R"({"type":"request","testType":"probe","guid":"g-2","listenPort":51820,)"
            R"("endpoint":"198.51.100.4:51820","reason":"busy","vdevIPs":"100.96.1.2,100.96.1.3"})");
  Signal back;
  ASSERT_TRUE(jsonfields::DecodeText(text, back));
  EXPECT_EQ(back, full);
}

}  // namespace
}  // namespace palvenor::conntest
