// The single-instance lock: one holder at a time, released with its
// descriptor, never inherited by a child process.
#include "cmd/palvenor-ui/app/app_lock.h"

#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "intern/testutil/testutil.h"

namespace palvenor::ui {
namespace {

using namespace std::chrono_literals;

TEST(AppLockTest, OneHolderAtATime) {
  testutil::TempDir dir;
  // Two objects in one process are enough for a conflict: flock belongs to the open file, and each
  // object opens the path for itself.
  UnixLock first(dir.path()), second(dir.path());
  ASSERT_TRUE(first.GetAppLock(kLockName));
  EXPECT_TRUE(testutil::Exists(first.PathFor(kLockName)));
  EXPECT_EQ(first.PathFor(kLockName), dir.file("palvenor-" + std::to_string(::getuid()) + ".lock"));

  auto held = second.GetAppLock(kLockName);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "another instance of the app is already running");

  // The retry gives up after its limit with the same error.
  auto start = std::chrono::steady_clock::now();
  // With a step of 50 ms the lock is asked for several times before the 300 ms are over. The upper
  // bound below is wide to allow for a slow machine.
  auto retried = AcquireWithRetry(second, kLockName, 300ms, 50ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().text(), "another instance of the app is already running");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);

  EXPECT_TRUE(first.ReleaseAppLock());
  EXPECT_TRUE(first.ReleaseAppLock());  // nothing held: no error
  // The file from the first holder is still there, so this shows that an existing file without a
  // lock on it does not block a new holder.
  EXPECT_TRUE(second.GetAppLock(kLockName));
  EXPECT_TRUE(testutil::Exists(first.PathFor(kLockName)));  // the file stays
}

TEST(AppLockTest, AnUnopenableFileGivesTheOpenError) {
  testutil::TempDir dir;
  // The directory is never created. O_CREAT makes the file but not its parent, so the open itself
  // fails and its error must come through unchanged.
  UnixLock lock(dir.file("missing"));
  auto st = lock.GetAppLock(kLockName);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + lock.PathFor(kLockName) + ": no such file or directory");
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
  // An ASSERT that fails returns from the test at once, so a destructor does the cleaning up: the
  // child is killed and reaped on each way out.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  // Descriptors marked close-on-exec disappear only when the child executes the new program. Until
  // its exe link names sleep, the list could still show the parent's descriptors.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "sleep";
      },
      5s));

  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    // Each entry in the fd directory is a link to the open file, so an inherited lock file would
    // show up here by its path.
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), lock.PathFor(kLockName));
  }
  ASSERT_TRUE(lock.ReleaseAppLock());
  UnixLock next(dir.path());
  EXPECT_TRUE(next.GetAppLock(kLockName)) << "the child kept the lock";
}

// Runs fn in a child process as uid (and gid) and returns its exit status.
int AsUser(uid_t uid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups and gid are changed while the process is still root, because after
    // the switch of uid it may no longer do so.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 100 means the switch of user failed and 101 that the child did not exit normally, so
  // neither is mistaken for the 0 or 1 that the test's function returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(AppLockTest, EachAccountHasItsOwnLock) {
  // Only root can switch to the two other accounts used below.
  PALVENOR_REQUIRE_ROOT();
  testutil::TempDir dir;
  // A shared directory like /tmp.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  // One account after the other, the first still holding its lock while
  // the second starts.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t first = ::fork();
  if (first == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    UnixLock lock(dir.path());
    bool ok = static_cast<bool>(lock.GetAppLock(kLockName));
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(ok ? 0 : 1);
  }
  char got = 0;
  // Blocks until the first child has made its attempt, so the second account cannot start too
  // early.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y') << "the first account could not take its lock";
  int second = AsUser(65533, [&] {
    UnixLock lock(dir.path());
    auto st = lock.GetAppLock(kLockName);
    return st ? 0 : 1;
  });
  // Both accounts use the same directory and name; the uid in the file name is what keeps them
  // apart.
  EXPECT_EQ(second, 0) << "one account's lock kept another from starting";
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(first, &status, 0);
  // The byte written above ends the first child's wait; its exit status repeats whether it got the
  // lock.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(AppLockTest, PlantedLinksAndForeignFilesAreNotUsed) {
  testutil::TempDir dir;
  UnixLock lock(dir.path());
  const std::string path = lock.PathFor(kLockName);
  const std::string target = dir.file("victim");
  // plant puts an obstacle at the lock's path, and each case must make GetAppLock fail.
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a missing file", [&] { std::filesystem::create_symlink(target, path); }},
      {"link to an existing file",
       [&] {
         testutil::WriteFile(target, "keep");
         std::filesystem::create_symlink(target, path);
       }},
      {"directory", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    // Removing a link leaves its target alone, so the target is removed separately and no case
    // sees the files of the one before.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(target);
    c.plant();
    auto st = lock.GetAppLock(kLockName);
    EXPECT_FALSE(st) << c.name;
    std::error_code ec;
    // Following the link with O_CREAT would have created the target, so its absence shows that the
    // link was refused.
    if (c.name == "link to a missing file") EXPECT_FALSE(std::filesystem::exists(target, ec)) << c.name << ": followed";
    if (c.name == "link to an existing file") {
      EXPECT_EQ(testutil::ReadFile(target), "keep") << c.name;
    }
  }
  std::filesystem::remove_all(path);
  if (::geteuid() == 0) {
    // A file of another account at this account's name.
    testutil::WriteFile(path, "");
    // Root can open this file whatever its mode, so the refusal has to come from the owner check
    // that follows the open.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(lock.GetAppLock(kLockName)) << "a lock file of another account was taken";
  }
}

}  // namespace
}  // namespace palvenor::ui
