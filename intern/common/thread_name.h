// Names the calling thread, so that the daemon's thread list
// (/proc/<pid>/task/*/comm, top -H, gdb) says what each thread is for.
#pragma once

#include <string>
#include <string_view>

namespace palvenor {

// Sets the calling thread's name; the kernel keeps at most 15 characters,
// so a longer name is cut.
void SetThreadName(std::string_view name);
// The calling thread's name.
std::string ThreadName();

}  // namespace palvenor
