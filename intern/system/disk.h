// Free-space check made before every state file is written.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <functional>
#include <string>

#include "intern/common/error.h"

namespace palvenor::system {

// Bytes every state-file save asks for on the file's directory.
inline constexpr uint64_t kStateFileSpace = 1'048'576;

// statfs(2) by default; tests give their own.
using StatfsFunc = std::function<int(const char* path, struct statfs* out)>;

// No error when the file system holding path has at least need bytes free
// for ordinary users; "insufficient disk space: ..." otherwise (with a
// warning line under area daemon).
Status CheckDiskSpace(const std::string& path, uint64_t need, const StatfsFunc& statfs_fn = {});

}  // namespace palvenor::system
