#include "intern/common/write_memo.h"

#include <sys/stat.h>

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
  has_bytes_ = NoteIdentity(path, data.size());
  if (has_bytes_) {
    data_size_ = data.size();
    data_hash_ = Fingerprint(data);
  }
}

void WriteMemo::RememberFile(const std::string& path, size_t size) {
  has_bytes_ = false;
  NoteIdentity(path, size);
}

bool WriteMemo::NoteIdentity(const std::string& path, size_t size) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || sb.st_size != static_cast<off_t>(size)) {
    valid_ = false;
    return false;
  }
  valid_ = true;
  path_ = path;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  size_ = sb.st_size;
  mtime_ = sb.st_mtim;
  return true;
}

void WriteMemo::RememberRead(const std::string& path, std::string_view data, const struct stat& before) {
  Remember(path, data);
  if (valid_ && (before.st_dev != dev_ || before.st_ino != ino_ || before.st_size != size_ ||
                 before.st_mtim.tv_sec != mtime_.tv_sec || before.st_mtim.tv_nsec != mtime_.tv_nsec)) {
    valid_ = false;
  }
}

}  // namespace palvenor
