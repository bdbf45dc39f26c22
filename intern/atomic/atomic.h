// Replacing a file's content all at once: readers see the old file or the new
// one, never a half-written one, and a failed write leaves the old file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::atomic {

// Fills buf and returns how many bytes it put there; 0 at the end.
using Reader = std::function<Result<size_t>(std::span<char> buf)>;

// Writes everything reader yields to path through a ".tmp-<name><n>" file in
// the same directory (created exclusively, fsynced, renamed over path). The
// directory is not created. mode defaults to 0644.
Status WriteFile(const std::string& path, const Reader& reader, mode_t mode = 0644);
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Renames from over to and syncs the directory of to, so the new name
// survives a power loss; "atomic replace: <cause>" on failure.
Status ReplaceFile(const std::string& from, const std::string& to);

// Flushes a directory's entries (after a rename or create in it) to disk.
// File systems that cannot sync a directory are not an error.
Status SyncDir(const std::string& dir);

// After CloseWrites every WriteFile fails with "state file writes are
// closed" and writes nothing, until OpenWrites. The daemon closes them once
// its stop has finished, so that no task left running rewrites a state file
// after the agent has stopped.
void CloseWrites();
void OpenWrites();

// Removes the ".tmp-*" files in dir that writes cut short by a crash left
// behind (the directory itself is not searched further down), of those only
// the ones last modified before `before`: a caller passes the time its
// process started, so a write of its own that is in flight meanwhile keeps
// its file. Returns the names removed. Meant for start-up.
Result<std::vector<std::string>> RemoveStaleTemporaries(
    const std::string& dir,
    std::chrono::system_clock::time_point before = std::chrono::system_clock::time_point::max());

}  // namespace palvenor::atomic
