/*
 * Appends to one log file and keeps a running byte count, so the size test needs no system call
 * per write. When a write would pass the limit, the file is closed, renamed to a backup with a
 * time stamp and replaced by an empty one; then the backup is compressed and surplus ones are
 * removed. Pruning reads ages from the names, so the stamp written by BackupNameLocked must stay
 * readable for ParseStamp. Public calls that touch the file take mu_, and the methods ending in
 * Locked expect it held. An fd_ of -1 means closed, and the next Write or Chmod opens the file.
 */
#include "intern/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/fdio.h"

namespace palvenor::logging {
namespace {

namespace fs = std::filesystem;

// Only its length, 23, is used. It must match the stamp format in BackupNameLocked, or pruning
// would skip every backup.
constexpr std::string_view kStampLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

struct NameParts {
  std::string dir, prefix, ext;  // "/var/log/palvenor", "palvenor", ".log"
};

NameParts Split(const std::string& path) {
  fs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path().string();
  // A bare file name has no parent; "." gives PruneLocked a directory to list.
  if (parts.dir.empty()) parts.dir = ".";
  parts.ext = p.extension().string();
  parts.prefix = p.stem().string();
  return parts;
}

// Compresses src into src + ".gz" and removes src; on failure the plain
// backup stays.
Status Gzip(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", src, errno));
  std::string dst = src + ".gz";
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(in);
    return Fail(PathError("open", dst, err));
  }
  // On success gz owns out, so from here on only gzclose may close it.
  gzFile gz = gzdopen(out, "wb6");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return Fail("gzip: cannot start compression");
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes taken, 0 on error.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // The last data is flushed here, so a full disk may show up only now. The source must therefore
  // not be removed before this result is known.
  if (gzclose(gz) != Z_OK) ok = false;  // also closes out
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail("gzip: compression failed");
  }
  ::unlink(src.c_str());
  return {};
}

// Reads the local time stamp of a backup name back; false when the name is
// not one of ours.
bool ParseStamp(std::string_view stamp, int64_t& unix_sec) {
  if (stamp.size() != kStampLayout.size()) return false;
  struct tm tm {};
  int ms = 0;
  std::string s(stamp);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0: "2026-01" becomes 126 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied at that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  unix_sec = t;
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(settings) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingWriter::OpenLocked() {
  // Never through a link: a log may live in a directory others can write.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return Fail(PathError("open", path_, errno));
  // Nothing is stored until both calls succeed, so a failure leaves the writer closed. Taking the
  // size from the file makes content from an earlier run count towards the limit.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path_, err));
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  // The limit itself is allowed: with 10,485,760 bytes, 10,485,700 + 60 still fits and one byte
  // more rotates. An empty file is never rotated here, so a single write above the limit goes in
  // whole.
  if (size_ > 0 && size_ + data.size() > settings_.max_bytes) {
    if (auto st = RotateLocked(); !st) return st;
  }
  auto st = WriteAll(fd_, data);
  size_ += data.size();
  return st;
}

Status RotatingWriter::Chmod(mode_t mode) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(); !st) return st;
  }
  if (::fchmod(fd_, mode) != 0) return Fail(PathError("chmod", path_, errno));
  return {};
}

// There is no size test, so even an empty file becomes a backup.
Status RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

std::string RotatingWriter::BackupNameLocked(Time now) const {
  NameParts parts = Split(path_);
  // Local time in the name, as the backups are read by people on the host.
  for (int bump = 0;; ++bump) {
    // rename would silently replace an existing file, so the stamp moves on by 1 ms until neither
    // the plain nor the .gz name is taken: after .500 comes .501.
    Time t = now.Add(std::chrono::milliseconds(bump));
    Time local = t.In(LocalOffset(t.Unix()));
    auto c = local.Fields();
    std::string name = fmt::format("{}/{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", parts.dir, parts.prefix,
                                   c.year, c.month, c.day, c.hour, c.minute, c.second, c.nsec / 1'000'000, parts.ext);
    if (!fs::exists(name) && !fs::exists(name + ".gz")) return name;
  }
}

Status RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string backup;
  // If someone has removed the file, there is nothing to back up and only a new one is opened.
  if (::access(path_.c_str(), F_OK) == 0) {
    backup = BackupNameLocked(Now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      // Kept because the reopening below may overwrite errno.
      int err = errno;
      // Keep writing to the old file rather than losing lines.
      (void)OpenLocked();
      return Fail(Wrap("can't rename log file", ErrnoError(err)));
    }
  }
  if (auto st = OpenLocked(); !st) return st;
  ::fchmod(fd_, 0644);
  // A failure is ignored, as the plain backup remains and pruning recognises both forms. Writers
  // wait meanwhile, since mu_ is held.
  if (!backup.empty() && settings_.compress) (void)Gzip(backup);
  PruneLocked();
  return {};
}

void RotatingWriter::PruneLocked() {
  NameParts parts = Split(path_);
  struct Backup {
    std::string path;
    int64_t stamp;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  const std::string head = parts.prefix + "-";
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    std::string name = entry.path().filename().string();
    std::string_view rest = name;
    if (!rest.starts_with(head)) continue;
    rest.remove_prefix(head.size());
    // "palvenor-2026-01-05T10-00-00.123.log.gz" loses its head, ".gz" and ".log", which leaves the
    // bare stamp. Names that do not reduce to a stamp, such as "palvenor-old.log", are left alone.
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    int64_t stamp = 0;
    if (!ParseStamp(rest, stamp)) continue;
    backups.push_back({entry.path().string(), stamp});
  }
  // Newest first. Stamps are whole seconds, so within one second the path decides, where the
  // milliseconds still count.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.path > b.path;
  });
  const int64_t oldest = Now().Add(-settings_.max_age).Unix();
  for (size_t i = 0; i < backups.size(); ++i) {
    // With a limit of 3, index 3 and beyond go. Zero or less turns this limit off, as it does for
    // the age.
    bool too_many = settings_.max_backups > 0 && i >= static_cast<size_t>(settings_.max_backups);
    bool too_old = settings_.max_age.count() > 0 && backups[i].stamp < oldest;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

}  // namespace palvenor::logging
