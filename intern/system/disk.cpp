/*
 * Asks the file system for its free space and turns too little of it into an error and a warning
 * line.
 */
#include "intern/system/disk.h"

#include <cerrno>

#include "intern/logging/logging.h"

namespace palvenor::system {

Status CheckDiskSpace(const std::string& path, uint64_t need, const StatfsFunc& statfs_fn) {
  struct statfs st {};
  int rc = statfs_fn ? statfs_fn(path.c_str(), &st) : ::statfs(path.c_str(), &st);
  if (rc != 0) return Fail(Wrap("failed to check disk space", ErrnoError(errno)));
  // f_bavail leaves out blocks reserved for root. Both factors are widened before multiplying: 256
  // blocks of 4096 bytes give 1048576.
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  if (free_bytes >= need) return {};
  logging::Warnf("daemon", "Low disk space warning: only {} bytes available, need {} bytes", free_bytes, need);
  return Failf("insufficient disk space: {} bytes available, need {} bytes", free_bytes, need);
}

}  // namespace palvenor::system
