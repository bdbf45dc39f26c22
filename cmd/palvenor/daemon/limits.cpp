/*
 * Checks the process's open-file limit against a fixed minimum and against the need of a given
 * number of peers. The first check may raise the soft limit and can fail; the second only warns.
 * Both reach the system through RlimitOps, so they can run on made-up limits.
 */
#include "cmd/palvenor/daemon/limits.h"

#include <cerrno>

#include "intern/logging/logging.h"

namespace palvenor::daemon {

Status CheckSystemLimits(const RlimitOps& ops) {
  rlimit r{};
  // A limit that cannot be read counts as a pass: the start goes on with a warning.
  if (ops.get(&r) != 0) {
    logging::Warnf("daemon", "Failed to get file descriptor limit: {}", ErrnoText(errno));
    return {};
  }
  auto soft = static_cast<unsigned long long>(r.rlim_cur);
  auto hard = static_cast<unsigned long long>(r.rlim_max);
  if (r.rlim_cur < kMinOpenFiles) {
    logging::Warnf("daemon", "File descriptor limit ({}/{}) is below recommended minimum ({})", soft, hard,
                   kMinOpenFiles);
    // Going above the hard limit takes privilege, so this case is not tried and the log tells the
    // administrator what to configure instead.
    if (r.rlim_max < kMinOpenFiles) {
      logging::Errorf("daemon", "System max file descriptor limit is too low");
      logging::Errorf("daemon", "Add to /etc/security/limits.conf:");
      logging::Errorf("daemon", "  * soft nofile 4096");
      logging::Errorf("daemon", "  * hard nofile 8192");
      return Failf("insufficient file descriptors: max={} (minimum {} required)", hard, kMinOpenFiles);
    }
    // Only the soft limit changes; the copy keeps the hard limit, so 256/4096 becomes 1024/4096.
    rlimit raised = r;
    raised.rlim_cur = kMinOpenFiles;
    if (ops.set(&raised) != 0) {
      logging::Errorf("daemon", "Failed to increase file descriptor limit: {}", ErrnoText(errno));
      logging::Errorf("daemon", "Consider increasing ulimit: ulimit -n 4096");
      return Failf("insufficient file descriptors: {} (minimum {} required)", soft, kMinOpenFiles);
    }
    logging::Debugf("daemon", "Increased file descriptor limit to {}", kMinOpenFiles);
    return {};
  }
  if (r.rlim_cur < 4096) {
    logging::Debugf("daemon", "File descriptor limit {}/{} (adequate for small networks)", soft, hard);
  } else {
    logging::Debugf("daemon", "File descriptor limit {}/{}", soft, hard);
  }
  return {};
}

void CheckSystemLimitsForPeers(size_t peers, const RlimitOps& ops) {
  rlimit r{};
  if (ops.get(&r) != 0) return;
  // For 101 peers this gives 1110, so a soft limit of 1024 draws the warning; up to 92 peers
  // (1020) fit within it.
  unsigned long long need = 10ULL * peers + 100;
  if (static_cast<unsigned long long>(r.rlim_cur) < need) {
    logging::Warnf("daemon", "Current file descriptor limit ({}) may be insufficient for {} peers",
                   static_cast<unsigned long long>(r.rlim_cur), peers);
    logging::Warnf("daemon", "Recommended: ulimit -n {}", need);
  }
}

}  // namespace palvenor::daemon
