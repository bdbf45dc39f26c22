/*
 * Checks the status record's defaults, that a copy taken earlier stays unchanged by later setters,
 * and the exact JSON text with its way back.
 */
#include "intern/stores/app_state.h"

#include <gtest/gtest.h>

namespace palvenor::stores {
namespace {

TEST(AppState, NewManagerStartsUnknownOnLinux) {
  AppStateManager m;
  AppState s = m.GetState();
  for (const auto* v : {&s.Internet, &s.Service, &s.Agent, &s.Tunnel, &s.Sync}) EXPECT_EQ(*v, "Unknown");
  EXPECT_EQ(s.Platform, "linux");
}

TEST(AppState, CopyDoesNotFollowLaterChanges) {
  AppStateManager m;
  // Taken before the setters run; if GetState handed out a reference, before.Tunnel would read
  // "Starting" below.
  AppState before = m.GetState();
  m.SetInternet("Online");
  m.SetService("Running");
  m.SetAgent("Running");
  m.SetTunnel("Starting");
  m.SetSync("Scanning");
  EXPECT_EQ(before.Tunnel, "Unknown");
  AppState after = m.GetState();
  EXPECT_EQ(after.Internet, "Online");
  EXPECT_EQ(after.Service, "Running");
  EXPECT_EQ(after.Agent, "Running");
  EXPECT_EQ(after.Sync, "Scanning");
  EXPECT_EQ(m.GetTunnel(), "Starting");
}

TEST(AppState, JsonKeysAreLowerCaseInOrder) {
  AppState s;
  s.Tunnel = "Running";
  // Compares the whole text, so a change in key order or spelling fails here even if the round
  // trip still works.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"internet":"Unknown","service":"Unknown","agent":"Unknown","tunnel":"Running","sync":"Unknown","platform":"linux"})");
  AppState back;
  ASSERT_TRUE(FromJson(ToJson(s), back));
  EXPECT_EQ(back, s);
}


}  // namespace
}  // namespace palvenor::stores
