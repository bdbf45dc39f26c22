// Remembers what a writer last put into one file, so that a save which would
// write the same bytes again can be skipped. The file counts as unchanged
// only while it is the very file written then: same device, inode, size and
// modification time. A file replaced, edited or deleted by anyone else is
// written again. Not synchronised: the owner calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace palvenor {

class WriteMemo {
 public:
  // True when path still holds exactly data as last remembered.
  bool Same(const std::string& path, std::string_view data) const;
  // Notes data as written to path just now (reads the file's identity).
  void Remember(const std::string& path, std::string_view data);
  void Forget() { valid_ = false; }

 private:
  bool valid_ = false;
  std::string path_;
  std::string data_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
};

}  // namespace palvenor
