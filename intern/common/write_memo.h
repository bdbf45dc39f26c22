// Remembers what a writer last put into one file, so that a save which would
// write the same bytes again can be skipped. The file counts as unchanged
// only while it is the very file written then: same device, inode, size and
// modification time. A file replaced, edited or deleted by anyone else is
// written again. A reader may note what it read as well: a reader that finds
// the same bytes again can keep what it decoded from them (Holds). A writer
// that knows by other means whether its content changed keeps the file's
// identity only (RememberFile, Unchanged) and no copy of the bytes. The
// bytes themselves are never kept either, only their length and a 64-bit
// fingerprint: a file of a thousand peers would otherwise stay resident a
// second time beside the record it was made from. Not synchronised: the
// owner calls it under its own lock.
//
// A reader that wants to skip even the read (Current) needs more: the
// change time as well, which no one can set back, and proof that no later
// write can have left all of it as it was. A write within the same tick of
// the file system's clock as the read keeps size, modification and change
// time, so a file whose change time was not older than the clock at the
// read by more than that tick ("racy") is never taken as current; the next
// read settles it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace palvenor {

class WriteMemo {
 public:
  // True when path still holds exactly data as last remembered.
  bool Same(const std::string& path, std::string_view data) const;
  // True when data is what was last remembered for path (its length and
  // fingerprint; the file itself is not looked at).
  bool Holds(const std::string& path, std::string_view data) const {
    return valid_ && has_bytes_ && path == path_ && data.size() == data_size_ && Fingerprint(data) == data_hash_;
  }
  // True when st, a fresh stat of path, shows the very file last remembered
  // (the bytes are not compared).
  bool Unchanged(const std::string& path, const struct stat& st) const;
  // Notes data as written to path just now (reads the file's identity).
  void Remember(const std::string& path, std::string_view data);
  // Notes that size bytes were written to path just now, keeping the file's
  // identity but not the bytes (Same and Holds are then false).
  void RememberFile(const std::string& path, size_t size);
  // Notes data as read from path, whose identity before the read was
  // before; nothing is remembered when the file changed meanwhile. clock:
  // the real time (CLOCK_REALTIME) taken before that stat, when known; a
  // file whose change time is older than it by more than the time
  // granularity is settled (see Current).
  void RememberRead(const std::string& path, std::string_view data, const struct stat& before,
                    std::optional<timespec> clock = std::nullopt);
  // True when st, a fresh stat of path, shows the very file last remembered
  // with its bytes (device, inode, size, modification and change time, all
  // to the nanosecond) and the bytes were read from it when it was already
  // settled: its content is then the remembered one without reading it.
  // Always false after a write (Remember) until a read settles the file.
  bool Current(const std::string& path, const struct stat& st) const;
  void Forget() { valid_ = false; }

  // How far a write's change time may lie before the real time at which it
  // happened, for a file whose change time is ctime: one tick of the
  // kernel's coarse clock (file times are taken from it) plus the file
  // system's own time unit, seen in ctime's nanoseconds (a unit of 10^k ns
  // leaves k trailing decimal zeros; none at all means whole seconds, and
  // 2 s is assumed for those).
  static int64_t TimeGranularityNs(const timespec& ctime);

 private:
  // Reads path's identity; false (and nothing valid) when it cannot be read
  // or its size is not size.
  bool NoteIdentity(const std::string& path, size_t size);
  static uint64_t Fingerprint(std::string_view data);

  bool valid_ = false;
  bool has_bytes_ = false;
  std::string path_;
  size_t data_size_ = 0;
  uint64_t data_hash_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
  timespec ctime_{};
  // The remembered bytes were read from the file when it was settled.
  bool settled_ = false;
};

}  // namespace palvenor
