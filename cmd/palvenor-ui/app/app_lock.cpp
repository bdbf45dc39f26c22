/*
 * Takes, holds and drops an flock, with the descriptor in lock_file_ as the only record that it is
 * held. A new descriptor is stored only after its file has been checked and locked, so a failed
 * attempt leaves an earlier lock in place. The retry helper knows only the AppLock interface and
 * asks again until it succeeds or its deadline passes.
 */
#include "cmd/palvenor-ui/app/app_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "intern/common/clock.h"
#include "intern/paths/paths.h"

namespace palvenor::ui {

UnixLock::UnixLock(std::string dir) : dir_(std::move(dir)) {}

UnixLock::~UnixLock() {
  if (lock_file_ >= 0) ::close(lock_file_);
}

std::string UnixLock::PathFor(std::string_view name) const {
  const std::string& dir = dir_.empty() ? paths::GetPaths().TempDir : dir_;
  return fmt::format("{}/{}-{}.lock", dir, name, ::getuid());
}

Status UnixLock::GetAppLock(std::string_view name) {
  std::string path = PathFor(name);
  // The directory is shared by every account: never through a link, and
  // only a plain file of this account counts (another account could
  // otherwise hold the lock on someone else's behalf).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return Fail(PathError("open", path, EPERM));
  }
  int rc;
  // A signal can interrupt the call, which says nothing about the lock, so only EINTR is retried.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return Fail(std::string(kAlreadyRunning));
  }
  // Closing the earlier descriptor drops its lock; an object holds at most one.
  if (lock_file_ >= 0) ::close(lock_file_);
  lock_file_ = fd;
  return {};
}

Status UnixLock::ReleaseAppLock() {
  if (lock_file_ < 0) return {};
  (void)::flock(lock_file_, LOCK_UN);
  int fd = lock_file_;
  lock_file_ = -1;
  if (::close(fd) != 0) return Fail(Wrap("close", ErrnoError(errno)));
  return {};
}

Status AcquireWithRetry(AppLock& lock, std::string_view name, Duration limit, Duration step) {
  const Time deadline = Now().Add(limit);
  for (;;) {
    auto st = lock.GetAppLock(name);
    if (st) return st;
    // Tested after the attempt, so even a limit of zero tries once.
    if (Now().After(deadline)) return st;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace palvenor::ui
