/*
 * Checks that FillUnsetHooks fills an empty listed hook, keeps one already set and skips one not
 * listed.
 */
#include "intern/common/hooks.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace palvenor {
namespace {

struct Ops {
  std::function<std::string()> name;
  std::function<int(int)> twice;
  std::function<bool()> ready;
};

TEST(FillUnsetHooksTest, UnsetListedHooksTakeTheDefaultsAndSetOnesStay) {
  const Ops defaults{
      .name = [] { return std::string("default"); },
      .twice = [](int x) { return 2 * x; },
      .ready = [] { return true; },
  };
  Ops ops{.name = [] { return std::string("mine"); }};
  FillUnsetHooks(ops, defaults, &Ops::name, &Ops::twice);
  // Stops the test here if a hook is empty, since calling an empty std::function throws.
  ASSERT_TRUE(ops.name && ops.twice);
  EXPECT_EQ(ops.name(), "mine");
  EXPECT_EQ(ops.twice(21), 42);
  EXPECT_FALSE(ops.ready) << "a member not listed is left alone";
}

}  // namespace
}  // namespace palvenor
