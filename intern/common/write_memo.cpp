/*
 * Ties one path's content, kept as length and hash, to the stat fields of the file that held it,
 * so later questions are answered by a stat, a hash of new bytes, or both. Remember, RememberFile
 * and RememberRead all store through NoteIdentity, each replacing what was noted before. Only
 * RememberRead can set settled_, which Current demands.
 */
#include "intern/common/write_memo.h"

#include <sys/stat.h>
#include <time.h>

#include <functional>

namespace palvenor {

uint64_t WriteMemo::Fingerprint(std::string_view data) { return std::hash<std::string_view>{}(data); }

bool WriteMemo::Same(const std::string& path, std::string_view data) const {
  if (!Holds(path, data)) return false;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return false;
  return Unchanged(path, sb);
}

bool WriteMemo::Unchanged(const std::string& path, const struct stat& st) const {
  return valid_ && path == path_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
         st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec;
}

void WriteMemo::Remember(const std::string& path, std::string_view data) {
  settled_ = false;
  has_bytes_ = NoteIdentity(path, data.size());
  if (has_bytes_) {
    data_size_ = data.size();
    data_hash_ = Fingerprint(data);
  }
}

void WriteMemo::RememberFile(const std::string& path, size_t size) {
  settled_ = false;
  has_bytes_ = false;
  NoteIdentity(path, size);
}

bool WriteMemo::NoteIdentity(const std::string& path, size_t size) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || sb.st_size != static_cast<off_t>(size)) {
    // Only the flag is cleared; the other fields keep stale values, so each query has to test
    // valid_.
    valid_ = false;
    return false;
  }
  valid_ = true;
  path_ = path;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  size_ = sb.st_size;
  mtime_ = sb.st_mtim;
  ctime_ = sb.st_ctim;
  return true;
}

namespace {

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

int64_t WriteMemo::TimeGranularityNs(const timespec& ctime) {
  static const int64_t tick = [] {
    timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{10'000'000};  // HZ=100
    return Nanos(res);
  }();
  int64_t unit = 1;
  // Zero is handled apart because the loop below would never end on it.
  if (ctime.tv_nsec == 0) {
    unit = 2'000'000'000;
  } else {
    // 120000000 sheds seven zeros, giving a unit of 10'000'000 ns; with a 4 ms tick the result is
    // 14 ms.
    for (long n = ctime.tv_nsec; n % 10 == 0; n /= 10) unit *= 10;
  }
  return tick + unit;
}

void WriteMemo::RememberRead(const std::string& path, std::string_view data, const struct stat& before,
                             std::optional<timespec> clock) {
  Remember(path, data);
  // Remember's stat comes after the read and before precedes it, so equal fields on both sides
  // bracket the read.
  if (valid_ && (before.st_dev != dev_ || before.st_ino != ino_ || before.st_size != size_ ||
                 !SameTime(before.st_mtim, mtime_) || !SameTime(before.st_ctim, ctime_))) {
    valid_ = false;
  }
  // Any write after the clock was read gets a change time of at least the
  // clock less the granularity, so one older than that cannot come back.
  settled_ = valid_ && has_bytes_ && clock && Nanos(*clock) - Nanos(ctime_) > TimeGranularityNs(ctime_);
}

// Unchanged ignores the change time, so a chmod alone can fail this test while Same still holds.
bool WriteMemo::Current(const std::string& path, const struct stat& st) const {
  return settled_ && has_bytes_ && Unchanged(path, st) && SameTime(st.st_ctim, ctime_);
}

}  // namespace palvenor
