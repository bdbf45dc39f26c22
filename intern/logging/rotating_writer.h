// A log file writer that starts a new file when the current one would pass
// its size limit. Old files become "<name>-<local time>.log" backups next to
// it, gzip-compressed, and only the newest few, none older than the age
// limit, are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/common/time.h"

namespace palvenor::logging {

struct RotationSettings {
  uint64_t max_bytes = 10ULL * 1024 * 1024;
  int max_backups = 3;
  Duration max_age = std::chrono::hours(24 * 28);
  bool compress = true;
};

class RotatingWriter {
 public:
  RotatingWriter(std::string path, RotationSettings settings = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends data, rotating first when it would pass the size limit. An
  // empty write opens (or creates) the file.
  Status Write(std::string_view data);
  // Closes the current file, turns it into a backup and starts an empty one.
  Status Rotate();
  // Sets the mode of the open log file (opening it first when needed).
  Status Chmod(mode_t mode);
  const std::string& path() const { return path_; }

 private:
  Status OpenLocked();
  Status RotateLocked();
  void PruneLocked();
  std::string BackupNameLocked(Time now) const;

  std::mutex mu_;
  std::string path_;
  RotationSettings settings_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace palvenor::logging
