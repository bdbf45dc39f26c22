// The desktop program's single-instance lock, one per account: an
// exclusive flock on <temp dir>/<name>-<uid>.lock, held by the open
// descriptor for the life of the process, so one account's program never
// keeps another's from starting. Only the advisory lock counts; the file itself is never deleted.
// The descriptor is close-on-exec, so neither a program started from the
// desktop nor the image that a self-upgrade executes keeps the lock.
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::ui {

inline constexpr std::string_view kLockName = "palvenor";
inline constexpr std::string_view kAlreadyRunning = "another instance of the app is already running";

class AppLock {
 public:
  virtual ~AppLock() = default;
  virtual Status GetAppLock(std::string_view name) = 0;
  virtual Status ReleaseAppLock() = 0;
};

class UnixLock final : public AppLock {
 public:
  // The lock files live in dir (the Paths temporary directory by default).
  explicit UnixLock(std::string dir = "");
  ~UnixLock() override;
  UnixLock(const UnixLock&) = delete;
  UnixLock& operator=(const UnixLock&) = delete;

  // Opens dir/name-<uid>.lock (created 0600, never through a link; it must
  // be a plain file of this account) and takes an exclusive non-blocking
  // flock on it. An open failure is returned as it is; a held lock gives
  // kAlreadyRunning.
  Status GetAppLock(std::string_view name) override;
  // Unlocks and closes; no error without a held file.
  Status ReleaseAppLock() override;

  std::string PathFor(std::string_view name) const;

 private:
  std::string dir_;
  int lock_file_ = -1;
};

// Calls GetAppLock every step until it succeeds or the clock passes
// now + limit; the last error is returned.
Status AcquireWithRetry(AppLock& lock, std::string_view name, Duration limit = std::chrono::seconds(3),
                        Duration step = std::chrono::milliseconds(100));

}  // namespace palvenor::ui
