#include "cmd/palvenor/handlers/mesh_commands.h"

#include <gtest/gtest.h>

namespace palvenor::handlers {
namespace {

TEST(VDeviceNameTest, Placeholder) { EXPECT_TRUE(ValidVDeviceName("a")); }

}  // namespace
}  // namespace palvenor::handlers
