#include "intern/uuid/uuid.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "intern/atomic/atomic.h"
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

std::string GetUUID() { return GetUUID(paths::GetPaths()); }

std::string GetUUID(const paths::Paths& paths) {
  std::string content;
  if (auto fstab = ReadAll(paths.FstabFile)) {
    content = *fstab;
  } else {
    logging::Debugf("daemon", "can't read /etc/fstab: {}", fstab.error());
  }
  std::string id = RootUUIDFromFstab(content);
  if (!id.empty()) return id;

  if (auto guid = ReadAll(paths.SystemGuidFile)) {
    id = paths::TrimSpace(*guid);
  } else {
    logging::Debugf("daemon", "can't find id file: {}", guid.error());
  }
  if (!id.empty()) return id;

  id = NewV4();
  // Written whole through a temporary file: a crash never leaves a torn or
  // empty identity behind.
  if (auto st = atomic::WriteFile(paths.SystemGuidFile, id, 0644); !st) {
    logging::Warnf("daemon",
                   "cannot persist device GUID to /etc/system.guid ({}) - this device will get a new identity on "
                   "the next start",
                   st.error());
  }
  return id;
}

}  // namespace palvenor::uuid
