#include "intern/atomic/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "intern/common/fdio.h"
#include "intern/common/random.h"

namespace palvenor::atomic {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
std::atomic<bool> g_writes_closed{false};

}  // namespace

void CloseWrites() { g_writes_closed.store(true); }
void OpenWrites() { g_writes_closed.store(false); }

Result<std::vector<std::string>> RemoveStaleTemporaries(const std::string& dir,
                                                        std::chrono::system_clock::time_point before) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return Fail(PathError("read directory", dir, ec.value()));
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified >= before) continue;
    if (::unlink(entry.path().c_str()) != 0) return Fail(PathError("remove", entry.path().string(), errno));
    removed.push_back(name);
  }
  return removed;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return Fail(PathError("sync", dir, err));
  return {};
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return Fail(Wrap("atomic replace", Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(err))).with_errno(err)));
  }
  std::string dir = std::filesystem::path(to).parent_path().string();
  if (auto st = SyncDir(dir.empty() ? "." : dir); !st) return Fail(Wrap("atomic replace", st.error()));
  return {};
}

Status WriteFile(const std::string& path, const Reader& reader, mode_t mode) {
  if (g_writes_closed.load()) return Fail(Error(fmt::format("write {}: state file writes are closed", path)));
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  const std::string base = target.filename().string();

  // Exclusive create: a name that exists is never reused, another suffix is
  // drawn instead.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = fmt::format("{}/{}{}{}", dir, kTempPrefix, base, GetRandom().Intn(4'294'967'295ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", tmp, errno));

  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };

  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));

  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = reader(std::span<char>(buf));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = WriteAll(fd, std::string_view(buf.data(), *n)); !st) {
      return fail(Wrap(fmt::format("write {}", tmp), st.error()));
    }
  }
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));
  if (auto st = ReplaceFile(tmp, path); !st) return fail(st.error());
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  size_t pos = 0;
  return WriteFile(
      path,
      [&](std::span<char> buf) -> Result<size_t> {
        size_t n = std::min(buf.size(), data.size() - pos);
        std::copy_n(data.data() + pos, n, buf.data());
        pos += n;
        return n;
      },
      mode);
}

}  // namespace palvenor::atomic
