/*
 * Tests the account reader from both sides: the example file must load with its known values, and
 * faulty documents must fail with a message that names the fault. Most faults go to ParseAccount
 * directly as JSON values, while those of the file itself go through LoadAccount.
 */
#include <gtest/gtest.h>

#include "intern/testutil/testutil.h"
#include "tools/central-sim/account.h"

namespace palvenor::centralsim {
namespace {

using nlohmann::json;

// The expected values mirror example-account.json, so a change to that file has to be made here
// too. List sizes are asserted before users and nodes are indexed, since a failed ASSERT ends the
// test.
TEST(AccountTest, ExampleFileOfTheReadmeLoads) {
  auto account = LoadAccount(std::string(CENTRAL_SIM_SOURCE_DIR) + "/example-account.json");
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->account_id, "acme");
  ASSERT_EQ(account->users.size(), 2u);
  EXPECT_EQ(account->users[1].token, "demo-token-not-secret");
  EXPECT_EQ(account->network.String(), "10.77.0.0/24");
  EXPECT_EQ(account->sync_interval, 30);
  ASSERT_EQ(account->nodes.size(), 2u);
  EXPECT_TRUE(account->nodes[0].network_gateway);
  EXPECT_EQ(account->nodes[1].endpoint, "198.51.100.20:51820");
  EXPECT_EQ(account->servers[0]["SecureIP"], "10.77.0.1");
}

TEST(AccountTest, RefusesBrokenFiles) {
  // A valid user list, shared by the cases whose fault lies elsewhere. json::array is spelled out
  // because a brace list made only of pairs that start with a text would become an object.
  json users = json::array({{{"Username", "u"}, {"Password", "p"}}});
  struct Case {
    json doc;
    const char* want;
  } cases[] = {
      {json::array(), "must be a JSON object"},
      {{{"Users", users}, {"Colour", "red"}}, "unknown key \"Colour\""},
      {{{"AccountID", "a"}}, "Users must be a non-empty list"},
      {{{"Users", json::array({{{"Username", "u"}}})}}, "Username and Password must not be empty"},
      {{{"Users", users}, {"Network", "10.0.0.0/31"}}, "Network"},
      {{{"Users", users}, {"Network", "fd00::/64"}}, "Network"},
      {{{"Users", users}, {"Network", "0.0.0.0/0"}}, "Network"},
      {{{"Users", users}, {"SyncInterval", "60"}}, "SyncInterval"},
      {{{"Users", users}, {"Nodes", json::array({{{"Name", "x"}}})}}, "needs a GUID"},
      {{{"Users", users}, {"Nodes", json::array({{{"GUID", "g"}, {"SecureIP", "nope"}}})}}, "no address"},
      {{{"Users", users}, {"Nodes", json::array({{{"GUID", "g"}, {"Cloak", "yes"}}})}}, "Cloak"},
      {{{"Users", users}, {"Servers", json::array({"hub"})}}, "Servers[0]"},
      {{{"Users", users}, {"Nodes", json::array({{{"GUID", "g"}}, {{"GUID", "g"}}})}}, "appears twice"},
      {{{"Users", users}, {"Nodes", json::array({{{"GUID", "g"}, {"SecureIP", "10.1.0.1"}}})}}, "outside"},
      {{{"Users", users},
        {"Servers", json::array({{{"SecureIP", "10.77.0.1"}}})},
        {"Nodes", json::array({{{"GUID", "g"}, {"SecureIP", "10.77.0.1"}}})}},
       "already taken"},
  };
  for (const auto& c : cases) {
    auto account = ParseAccount(c.doc);
    ASSERT_FALSE(account) << c.doc;
    // Only a part of the message is compared, so the wording around it may change.
    EXPECT_NE(account.error().text().find(c.want), std::string::npos) << account.error().text();
  }
}

// Both failures come before ParseAccount is reached: the first file cannot be opened, and the
// second holds an object that is never closed.
TEST(AccountTest, MissingOrInvalidFile) {
  testutil::TempDir dir;
  auto missing = LoadAccount(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
  testutil::WriteFile(dir.file("bad.json"), "{");
  auto bad = LoadAccount(dir.file("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not valid JSON"), std::string::npos);
}

}  // namespace
}  // namespace palvenor::centralsim
