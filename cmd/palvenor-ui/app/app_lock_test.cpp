// The single-instance lock: one holder at a time, released with its
// descriptor, never inherited by a child process.
#include "cmd/palvenor-ui/app/app_lock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;

TEST(AppLockTest, OneHolderAtATime) {
  testutil::TempDir dir;
  UnixLock first(dir.path()), second(dir.path());
  ASSERT_TRUE(first.GetAppLock(kLockName));
  EXPECT_TRUE(testutil::Exists(dir.file("palvenor.lock")));

  auto held = second.GetAppLock(kLockName);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "another instance of the app is already running");

  // The retry gives up after its limit with the same error.
  auto start = std::chrono::steady_clock::now();
  auto retried = AcquireWithRetry(second, kLockName, 300ms, 50ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().text(), "another instance of the app is already running");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  EXPECT_TRUE(first.ReleaseAppLock());
  EXPECT_TRUE(first.ReleaseAppLock());  // nothing held: no error
  EXPECT_TRUE(second.GetAppLock(kLockName));
  EXPECT_TRUE(testutil::Exists(dir.file("palvenor.lock")));  // the file stays
}

TEST(AppLockTest, AnUnopenableFileGivesTheOpenError) {
  testutil::TempDir dir;
  UnixLock lock(dir.file("missing"));
  auto st = lock.GetAppLock(kLockName);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + dir.file("missing/palvenor.lock") + ": no such file or directory");
}

TEST(AppLockTest, AChildProcessDoesNotHoldTheLock) {
  testutil::TempDir dir;
  UnixLock lock(dir.path());
  ASSERT_TRUE(lock.GetAppLock(kLockName));
  // A child started with no file actions inherits every descriptor that
  // is not close-on-exec, as a program launched from the desktop would.
  pid_t child = -1;
  char sleep_word[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_word, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "sleep";
      },
      5s));

  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), dir.file("palvenor.lock"));
  }
  ASSERT_TRUE(lock.ReleaseAppLock());
  UnixLock next(dir.path());
  EXPECT_TRUE(next.GetAppLock(kLockName)) << "the child kept the lock";
}

}  // namespace
}  // namespace palvenor::ui
