// Where a process's resident memory lies, from /proc/<pid>/smaps: the
// totals of smaps_rollup and one row per mapped file or kind of anonymous
// memory (heap, thread stacks, other anonymous mappings), largest first.
#pragma once

#include <sys/types.h>

#include <string>

namespace palvenor::bench {

// The report as printable text; an error line when /proc cannot be read.
// top: how many rows of the per-mapping table to print.
std::string SmapsReport(pid_t pid, size_t top = 25);

}  // namespace palvenor::bench
