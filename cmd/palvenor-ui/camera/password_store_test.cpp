/*
 * Drives the password store through a variable clock captured by reference, so that adding to now
 * ages the entries without any waiting; only the shorthand test runs on the program-wide store and
 * the real clock.
 */
#include "cmd/palvenor-ui/camera/password_store.h"

#include <gtest/gtest.h>

namespace palvenor::camera {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using TP = std::chrono::steady_clock::time_point;

TEST(CameraPasswordStore, KeptEightHoursAndRestartedWhenRememberedAgain) {
  TP now{};
  CameraPasswordStore store([&] { return now; });
  store.rememberCameraPassword("cam.lan", "s3cret");  // 09:00
  now += hours(8);                                    // 17:00
  EXPECT_EQ(store.CameraPassword("cam.lan"), "s3cret");
  // One nanosecond more makes the age greater than the lifetime, and the lookup that finds this
  // erases the entry.
  now += nanoseconds(1);
  EXPECT_EQ(store.CameraPassword("cam.lan"), "");
  // The expired entry is gone for good, also when time went back.
  now -= nanoseconds(1);
  EXPECT_EQ(store.CameraPassword("cam.lan"), "");

  now = TP{};
  store.rememberCameraPassword("cam.lan", "s3cret");  // 09:00
  now += hours(3);
  store.rememberCameraPassword("cam.lan", "s3cret");  // 12:00 restarts the 8 hours
  now += hours(5) + nanoseconds(1);                   // 17:00 plus 1 ns
  EXPECT_EQ(store.CameraPassword("cam.lan"), "s3cret");
  // The extra nanosecond is still in now, so the age counted from the second call becomes 8 h and
  // 1 ns, past the limit.
  now += hours(3);  // 20:00 is exactly 8 h after 12:00
  EXPECT_EQ(store.CameraPassword("cam.lan"), "");
}

TEST(CameraPasswordStore, KeyedByExactHostTextAndEmptyRemoves) {
  TP now{};
  CameraPasswordStore store([&] { return now; });
  store.rememberCameraPassword("cam.lan", "a");
  store.rememberCameraPassword("100.64.0.7", "b");
  // Keys are compared byte by byte, so a different letter case is a different host.
  EXPECT_EQ(store.CameraPassword("CAM.lan"), "");
  EXPECT_EQ(store.CameraPassword("cam.lan"), "a");
  EXPECT_EQ(store.CameraPassword("100.64.0.7"), "b");
  store.rememberCameraPassword("cam.lan", "");
  EXPECT_EQ(store.CameraPassword("cam.lan"), "");
  store.ForgetCameraPassword("100.64.0.7");
  EXPECT_EQ(store.CameraPassword("100.64.0.7"), "");
  EXPECT_EQ(store.CameraPassword("never.seen"), "");
}

TEST(CameraPasswordStore, ProgramStoreShorthands) {
  // The store is static and outlives the test, so the entry is removed again below.
  rememberCameraPassword("store-test.lan", "pw");
  EXPECT_EQ(CameraPassword("store-test.lan"), "pw");
  ForgetCameraPassword("store-test.lan");
  EXPECT_EQ(CameraPassword("store-test.lan"), "");
}

}  // namespace
}  // namespace palvenor::camera
