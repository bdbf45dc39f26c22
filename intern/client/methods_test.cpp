// Both clients' method tables against the daemon's served catalogue: every
// name the command line or the desktop program sends is one the daemon
// answers, so a name nobody serves fails here instead of at a user's call.
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "intern/agentrpc/rpc_catalogue.h"
#include "intern/client/desktop_methods.h"
#include "intern/client/methods.h"

namespace palvenor {
namespace {

bool ServedByTheDaemon(std::string_view full_name) {
  if (!full_name.starts_with("Daemon.")) return false;
  return agentrpc::MethodTier(full_name.substr(7)).has_value();
}

TEST(ClientMethodsTest, EveryNameEitherClientSendsIsServed) {
  std::set<std::string_view> sent;
  for (const client::MethodInfo& m : client::CommandLineMethods()) {
    // The command line's names marked as not served are answered by the
    // table without a call; they are checked to be absent beside it.
    if (client::Served(m.id)) sent.insert(m.name);
  }
  std::set<std::string_view> desktop;
  for (const client::DesktopMethodInfo& m : client::DesktopMethods()) {
    EXPECT_TRUE(desktop.insert(m.name).second) << m.name << " is listed twice";
    sent.insert(m.name);
  }
  ASSERT_FALSE(desktop.empty());
  for (std::string_view name : sent) {
    EXPECT_TRUE(ServedByTheDaemon(name)) << name << " is sent by a client but served by nobody";
  }
}

// The check itself tells a served name from one that is not.
TEST(ClientMethodsTest, TheCheckRefusesANameNobodyServes) {
  struct Case {
    std::string_view name;
    bool served;
  };
  for (const Case& c : {Case{"Daemon.GetAgentState", true}, Case{"Daemon.WaitForEvent", true},
                        Case{"Daemon.Ping", false}, Case{"Daemon.VDevConvert", false},
                        Case{"App.ConfigChanged", false}, Case{"GetAgentState", false}}) {
    EXPECT_EQ(ServedByTheDaemon(c.name), c.served) << c.name;
  }
}

}  // namespace
}  // namespace palvenor
