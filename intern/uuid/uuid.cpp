#include "intern/uuid/uuid.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "intern/logging/logging.h"

namespace palvenor::uuid {
namespace {

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, errno != 0 ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first field of the first line that starts with "UUID=" in its first
// column and mounts "/"; the part after the first "=" up to the next "=".
std::string RootUUIDFromFstab(const std::string& content) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("UUID=")) continue;
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (second != "/") continue;
    std::string rest = first.substr(5);
    return rest.substr(0, rest.find('='));
  }
  return "";
}

}  // namespace

std::string NewV4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::string GetUUID() { return GetUUID(config::GetPaths()); }

std::string GetUUID(const config::Paths& paths) {
  std::string content;
  if (auto fstab = ReadAll(paths.FstabFile)) {
    content = *fstab;
  } else {
    logging::Debugf("daemon", "can't read /etc/fstab: {}", fstab.error());
  }
  std::string id = RootUUIDFromFstab(content);
  if (!id.empty()) return id;

  if (auto guid = ReadAll(paths.SystemGuidFile)) {
    id = config::TrimSpace(*guid);
  } else {
    logging::Debugf("daemon", "can't find id file: {}", guid.error());
  }
  if (!id.empty()) return id;

  id = NewV4();
  int fd = ::open(paths.SystemGuidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool stored = false;
  if (fd >= 0) {
    stored = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    int err = errno;
    ::close(fd);
    errno = err;
  }
  if (!stored) {
    logging::Warnf("daemon",
                   "cannot persist device GUID to /etc/system.guid ({}) - this device will get a new identity on "
                   "the next start",
                   ErrnoText(errno));
  }
  return id;
}

}  // namespace palvenor::uuid
